#pragma once

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "client/client_errors.hpp"

namespace tessaline::net::detail {

namespace asio = boost::asio;

// A one-shot completion that resumes its awaiting coroutine on that
// coroutine's own executor, whichever thread completes it.
template <typename T>
class Waiter {
 public:
  template <typename Handler>
  void set(Handler&& handler) {
    impl_ = std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
  }
  bool pending() const { return impl_ != nullptr; }
  // Drops the awaiting operation without resuming it: only for when the
  // event loop is going away and will never run it.
  void discard() { impl_.reset(); }
  void complete(T value) {
    if (!impl_) return;
    auto impl = std::move(impl_);
    impl->complete(std::move(value));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(T value) = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void complete(T value) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(v));
      });
    }
    Handler handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };
  std::unique_ptr<Base> impl_;
};

// The buffer between the producer of a streamed request body and the engine
// sending it. Holds the chunk being sent and at most one more. The engine's
// side speaks curl's read-callback protocol: bytes copied, 0 at the end,
// CURL_READFUNC_PAUSE when empty (the attached wake-up then fires once data
// arrives) and CURL_READFUNC_ABORT once the producer failed.
class BodyPipe {
 public:
  template <typename Handler>
  void write(std::string chunk, Handler&& handler) {
    std::function<void()> wake;
    Waiter<Status> done;
    done.set(std::forward<Handler>(handler));
    {
      std::lock_guard lock(mu_);
      if (closed_ || failed_ || finished_) {
        done.complete(tessaline::fail(closed_ ? *closed_ : errRequestBodyClosed));
        return;
      }
      if (writer_.pending()) {
        done.complete(tessaline::fail("request body written concurrently"));
        return;
      }
      if (chunk.empty()) {
        done.complete({});
        return;
      }
      if (off_ < buf_.size()) {
        next_ = std::move(chunk);
        writer_ = std::move(done);
        return;
      }
      buf_ = std::move(chunk);
      off_ = 0;
      wake = takeWakeLocked();
    }
    done.complete({});
    if (wake) wake();
  }

  void finish() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      wake = takeWakeLocked();
    }
    if (wake) wake();
  }

  void fail(Error why) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (!failed_) failed_ = std::move(why);
      wake = takeWakeLocked();
    }
    if (wake) wake();
  }

  std::optional<Error> failure() {
    std::lock_guard lock(mu_);
    return failed_;
  }

  // The engine's side; one consumer at a time.
  std::size_t read(char* out, std::size_t size) {
    std::lock_guard lock(mu_);
    if (failed_) return CURL_READFUNC_ABORT;
    if (off_ < buf_.size()) {
      std::size_t n = std::min(size, buf_.size() - off_);
      std::memcpy(out, buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
        if (next_) {
          buf_ = std::move(*next_);
          next_.reset();
          writer_.complete({});
        }
      }
      return n;
    }
    if (finished_) return 0;
    readerWaiting_ = true;
    return CURL_READFUNC_PAUSE;
  }

  void attach(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

  void close(const Error& why) {
    std::lock_guard lock(mu_);
    if (!closed_) closed_ = why;
    wake_ = nullptr;
    next_.reset();
    writer_.complete(tessaline::fail(*closed_));
  }

 private:
  std::function<void()> takeWakeLocked() {
    if (!readerWaiting_ || !wake_) return nullptr;
    readerWaiting_ = false;
    return wake_;
  }

  std::mutex mu_;
  std::string buf_;
  std::size_t off_ = 0;
  std::optional<std::string> next_;
  Waiter<Status> writer_;
  bool finished_ = false;
  bool readerWaiting_ = false;
  std::optional<Error> failed_;
  std::optional<Error> closed_;
  std::function<void()> wake_;
};

}  // namespace tessaline::net::detail
