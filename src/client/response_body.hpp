#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tessaline::net::detail {

// The body of a response as an engine delivers it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next chunk; an empty chunk at the end.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;
  // The next chunk into `out`, replacing its contents; empty at the end. An
  // engine that can fill the caller's string reuses its storage.
  virtual boost::asio::awaitable<Status> readInto(std::string& out) {
    Result<std::string> chunk = co_await read();
    if (!chunk) co_return fail(chunk.error());
    out = std::move(*chunk);
    co_return Status{};
  }
  // What readInto would give when the engine has it without waiting (bytes
  // already received, the end, a failure); nullopt when it must wait.
  virtual std::optional<Status> tryReadInto(std::string& out) {
    (void)out;
    return std::nullopt;
  }
  // Whether the whole body has been handed out, so that the next read ends
  // it without waiting; false when the engine cannot tell.
  virtual bool complete() const { return false; }
  // Whether more of the body is likely there to be read without waiting:
  // whoever passes the body on can gather it into fewer, larger writes.
  virtual bool moreAtHand() const { return false; }
  // Ends the exchange; a later read fails with errClientCancelled. Safe to
  // call from any thread.
  virtual void cancel() = 0;
};

}  // namespace tessaline::net::detail
