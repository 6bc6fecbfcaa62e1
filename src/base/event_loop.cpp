#include "base/event_loop.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/output_batch.hpp"
#include "base/thread_load.hpp"

namespace tessaline::net {

namespace asio = boost::asio;

// One io_context per thread: work that stays on a context never wakes or
// waits for another thread, and a connection needs no strand of its own.
struct EventLoop::Impl {
  explicit Impl(unsigned n) {
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  // Handlers still queued on a context may hold objects with a strand on the
  // first context (a server's accept strand): that one goes last.
  ~Impl() {
    work.clear();
    while (!contexts.empty()) contexts.pop_back();
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> pool;
  std::atomic<unsigned> next{0};
  // One per context while the quiet hook is set; gone before the contexts.
  struct QuietWatch;
  std::vector<std::unique_ptr<QuietWatch>> quietWatches;
};

namespace {

std::atomic<void (*)()> quietHook{nullptr};
constexpr auto kQuietTick = std::chrono::seconds(1);

}  // namespace

// Looks at its context's thread once a tick, on that thread.
struct EventLoop::Impl::QuietWatch {
  explicit QuietWatch(asio::io_context& io) : timer(io) {}

  void arm() {
    timer.expires_after(kQuietTick);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const std::uint64_t started = ThreadLoad::started();
      if (started != lastStarted) {
        lastStarted = started;
        served = true;
      } else if (served && ThreadLoad::inProgress() <= 0) {
        served = false;
        if (auto hook = quietHook.load(std::memory_order_relaxed)) hook();
      }
      arm();
    });
  }

  asio::steady_timer timer;
  std::uint64_t lastStarted = 0;
  bool served = false;  // requests started since the hook last ran
};

void EventLoop::setQuietHook(void (*hook)()) {
  quietHook.store(hook, std::memory_order_relaxed);
}

namespace {

// The CPUs this process may run on: under `taskset -c 1` that is one, where
// hardware_concurrency() counts every CPU of the machine.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

EventLoop::EventLoop(unsigned threads) {
  if (threads == 0) threads = usableCpus();
  impl_ = std::make_unique<Impl>(threads);
}

EventLoop::~EventLoop() {
  stop();
}

void EventLoop::start() {
  if (!impl_->pool.empty()) return;
  impl_->pool.reserve(impl_->contexts.size());
  for (auto& ioc : impl_->contexts) {
    ioc->restart();
    impl_->work.push_back(asio::make_work_guard(*ioc));
    if (quietHook.load(std::memory_order_relaxed) != nullptr) {
      auto& watch = impl_->quietWatches.emplace_back(std::make_unique<Impl::QuietWatch>(*ioc));
      asio::post(*ioc, [w = watch.get()] { w->arm(); });
    }
    impl_->pool.emplace_back([io = ioc.get()] {
      // What the handlers of one round write goes out together once the
      // round's handlers have run.
      OutputBatch batch([io] { asio::post(*io, [] { OutputBatch::flushCurrent(); }); });
      io->run();
    });
  }
}

void EventLoop::stop() {
  impl_->work.clear();
  for (auto& ioc : impl_->contexts) ioc->stop();
  for (std::thread& t : impl_->pool) t.join();
  impl_->pool.clear();
  impl_->quietWatches.clear();
}

asio::io_context& EventLoop::context() {
  return *impl_->contexts.front();
}

asio::io_context& EventLoop::connectionContext() {
  const unsigned i = impl_->next.fetch_add(1, std::memory_order_relaxed);
  return *impl_->contexts[i % impl_->contexts.size()];
}

unsigned EventLoop::threadCount() const {
  return static_cast<unsigned>(impl_->contexts.size());
}

}  // namespace tessaline::net
