#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace tessaline::net {

// The process's I/O event loop: one io_context run by a small pool of
// threads. Servers and outbound clients share it; nothing that runs on it may
// block.
class EventLoop {
 public:
  // `threads` 0 means one per hardware thread.
  explicit EventLoop(unsigned threads = 0);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the threads; the loop keeps running (even with nothing to do)
  // until stop(). Calling it again does nothing.
  void start();
  // Stops the loop and joins its threads. Must not be called from one of them.
  void stop();

  boost::asio::io_context& context();
  unsigned threadCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::net
