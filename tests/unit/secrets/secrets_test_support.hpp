#pragma once

// Shared pieces of the secrets tests: an in-memory back-end, an environment
// made of a map, a logger that keeps its records, and a way to run a
// coroutine to its end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/output_sink.hpp"
#include "ops/logging.hpp"
#include "secrets/env_secrets.hpp"
#include "secrets/secret_manager.hpp"

namespace tessaline::testing {

// Secrets held in a map; counts the fetches of each name.
class MapSecrets : public SecretManager {
 public:
  explicit MapSecrets(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  boost::asio::awaitable<Result<std::string>> GetSecret(std::string name) override {
    ++fetches[name];
    auto it = values_.find(name);
    if (it == values_.end()) co_return fail("no secret " + name);
    co_return it->second;
  }
  std::map<std::string, int> fetches;

 private:
  std::map<std::string, std::string> values_;
};

inline EnvGetter mapEnv(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(std::string(name));
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

// A JSON logger at debug level whose output the test reads.
struct CapturedLog {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{LoggerOptions{LogLevel::Debug, LogFormat::Json, nullptr, {}}, sink};
  std::string text() const { return sink->contents(); }
};

// Runs a coroutine on its own event loop thread and waits for its result.
class CoroutineRunner {
 public:
  CoroutineRunner() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~CoroutineRunner() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace tessaline::testing
