#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace tessaline::net {

// The process's I/O event loop: a small pool of threads, each running its own
// io_context. context() is the first of them, for timers, signals and the
// outbound client; servers spread their connections over all of them with
// connectionContext(). Nothing that runs on the loop may block.
class EventLoop {
 public:
  // `threads` 0 means one per CPU the process may run on (its affinity mask).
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
  // The contexts in turn, one per call: where a new connection lives. A
  // context has one thread, so its handlers never run concurrently.
  boost::asio::io_context& connectionContext();
  unsigned threadCount() const;

  // Called on a thread of the loop that has gone quiet after serving
  // requests (none in progress and none started for a second), once per
  // quiet spell: the place to give memory freed by a burst back to the
  // system, which an allocator that returns it only as the thread allocates
  // again would otherwise keep. Set before start(); none by default.
  static void setQuietHook(void (*hook)());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::net
