/*
 * Checks how EventLoop hands handler output to OutputBatch and runs its quiet hook. Pieces is a
 * sink guarded by a mutex that records every write and signals the first one through a promise, so
 * the test thread can wait for the hand-over. Each handler holds ThreadLoad::kBusyFrom requests,
 * so its thread counts as busy and the batch gathers writes instead of writing at once. The checks
 * show that the gathered writes arrive as one piece after the handler returns, and still arrive
 * when the loop is stopped from inside a handler.
 */
#include "base/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/output_batch.hpp"
#include "base/thread_load.hpp"

namespace tessaline::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Pieces : public OutputSink {
 public:
  Status write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    pieces_.emplace_back(bytes);
    // A promise may be set only once, so only the first write fulfils it.
    if (pieces_.size() == 1) first_.set_value();
    return {};
  }
  std::vector<std::string> pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  // get_future may be called only once per promise, so each Pieces hands out a single future.
  std::future<void> first() { return first_.get_future(); }

 private:
  std::mutex mu_;
  std::vector<std::string> pieces_;
  std::promise<void> first_;
};

// A busy loop gathers output; a quiet one writes at once.
std::vector<std::unique_ptr<ThreadLoad::Request>> enoughRequestsToGather() {
  std::vector<std::unique_ptr<ThreadLoad::Request>> busy;
  for (int i = 0; i < ThreadLoad::kBusyFrom; ++i) {
    busy.push_back(std::make_unique<ThreadLoad::Request>());
  }
  return busy;
}

TEST(EventLoop, WhatAHandlerWritesGoesOutOnceItsRoundIsDone) {
  EventLoop loop(1);
  loop.start();
  auto target = std::make_shared<Pieces>();
  std::future<void> handedOver = target->first();
  std::promise<std::size_t> seenInHandler;
  boost::asio::post(loop.context(), [&] {
    const auto busy = enoughRequestsToGather();
    OutputBatch* batch = OutputBatch::current();
    ASSERT_NE(batch, nullptr);
    batch->add(target, "one\n");
    batch->add(target, "two\n");
    seenInHandler.set_value(target->pieces().size());
  });
  // Zero pieces seen inside the handler shows the writes were held back until its round finished.
  EXPECT_EQ(seenInHandler.get_future().get(), 0u);
  ASSERT_EQ(handedOver.wait_for(10s), std::future_status::ready);
  // Both adds arrive as one piece, in the order they were made.
  EXPECT_EQ(target->pieces(), std::vector<std::string>{"one\ntwo\n"});
  loop.stop();
}

TEST(EventLoop, AStoppedLoopLosesNothingItsHandlersWrote) {
  EventLoop loop(1);
  loop.start();
  auto target = std::make_shared<Pieces>();
  std::promise<void> ran;
  boost::asio::post(loop.context(), [&] {
    const auto busy = enoughRequestsToGather();
    OutputBatch::current()->add(target, "before the stop\n");
    // The hand-over scheduled for after this handler never runs.
    loop.context().stop();
    ran.set_value();
  });
  ran.get_future().wait();
  loop.stop();
  // The scheduled hand-over was skipped, yet the text was written by the time loop.stop()
  // returned.
  EXPECT_EQ(target->pieces(), std::vector<std::string>{"before the stop\n"});
}

// A thread that served requests and then went quiet runs the hook once for
// that quiet spell, on itself; a thread that never served does not.
TEST(EventLoopQuietHook, RunsOnceOnAThreadThatWentQuiet) {
  // Statics let the hook, a lambda with no captures, reach the counter and the promise.
  static std::atomic<int> calls{0};
  static std::promise<std::thread::id> ranOn;
  EventLoop::setQuietHook([] {
    if (calls.fetch_add(1) == 0) ranOn.set_value(std::this_thread::get_id());
  });
  EventLoop loop(2);
  loop.start();
  std::promise<std::thread::id> servedOn;
  asio::io_context& busy = loop.connectionContext();
  asio::post(busy, [&] {
    // A request that lives only for this handler marks the thread as one that has served, which
    // the hook requires.
    const ThreadLoad::Request request;
    servedOn.set_value(std::this_thread::get_id());
  });
  std::future<std::thread::id> hooked = ranOn.get_future();
  ASSERT_EQ(hooked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(hooked.get(), servedOn.get_future().get());
  // A later tick on the same quiet thread does not run it again.
  std::promise<void> ticked;
  // A 2.5 s timer gives the quiet thread a later tick; the hook count must stay at one.
  asio::steady_timer later(busy, 2500ms);
  later.async_wait([&](const boost::system::error_code&) { ticked.set_value(); });
  ticked.get_future().wait();
  loop.stop();
  // The hook is set for the whole process, so it is cleared before the count is checked and later
  // tests run.
  EventLoop::setQuietHook(nullptr);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tessaline::net
