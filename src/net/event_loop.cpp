/*
 * Owns one io_context run by a pool of threads. A work guard keeps run() from returning while
 * idle, and stop() drops the guard, stops the context and joins the threads; start() can then run
 * the context again after restart().
 */
#include "net/event_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace tessaline::net {

namespace asio = boost::asio;

struct EventLoop::Impl {
  // The io_context gets the thread count as its concurrency hint.
  explicit Impl(unsigned n) : threads(n), ioc(static_cast<int>(n)) {}
  unsigned threads;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> pool;
};

EventLoop::EventLoop(unsigned threads) {
  // hardware_concurrency may report 0, so at least one thread is used.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

EventLoop::~EventLoop() {
  stop();
}

void EventLoop::start() {
  if (!impl_->pool.empty()) return;
  impl_->ioc.restart();
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->pool.reserve(impl_->threads);
  for (unsigned i = 0; i < impl_->threads; ++i) {
    impl_->pool.emplace_back([this] { impl_->ioc.run(); });
  }
}

void EventLoop::stop() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (std::thread& t : impl_->pool) t.join();
  impl_->pool.clear();
}

asio::io_context& EventLoop::context() {
  return impl_->ioc;
}

unsigned EventLoop::threadCount() const {
  return impl_->threads;
}

}  // namespace tessaline::net
