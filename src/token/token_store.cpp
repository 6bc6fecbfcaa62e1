#include "token/token_store.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/saturating_time.hpp"

namespace tessaline {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const Error errTokenWaitTimedOut("timed out waiting for a valid token");
const Error errTokenWaitCanceled("context canceled");

namespace {
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// One renewal and the callers waiting for its outcome.
struct TokenStore::Flight {
  std::mutex m;
  std::optional<Result<TokenPtr>> outcome;
  std::vector<std::shared_ptr<Signal>> waiters;
};

TokenStore::TokenStore(asio::any_io_executor executor, Renewer renew, Logger log, Clock clock)
    : executor_(std::move(executor)),
      renew_(std::move(renew)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

TokenStore::~TokenStore() = default;

TokenPtr TokenStore::currentToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

// Every relayed request asks for the token, from every worker thread, and it
// changes once an hour or so: each thread keeps what it read last and takes
// the lock only after a change.
TokenPtr TokenStore::validToken() const {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  const LastRead* last =
      lastRead_.find([&](const LastRead& l) { return l.generation == generation; });
  if (last == nullptr) {
    std::lock_guard lock(mu_);
    last = &lastRead_.keep(
        LastRead{generation_.load(std::memory_order_relaxed), token_, heldExpiresAt_});
  }
  if (!last->token || now() > last->expiresAt) return nullptr;
  return last->token;
}

void TokenStore::recordRenewal(const Result<TokenPtr>& outcome) {
  std::lock_guard lock(mu_);
  recordLocked(outcome);
}

void TokenStore::recordLocked(const Result<TokenPtr>& outcome) {
  ++renewals_;
  if (outcome) {
    token_ = *outcome;
    heldExpiresAt_ = token_ ? token_->ExpiresAt : SystemTime{};
    generation_.fetch_add(1, std::memory_order_release);
    lastErr_.reset();
  } else {
    lastErr_ = outcome.error();
  }
}

TokenStatus TokenStore::status() const {
  TokenPtr token;
  bool failed;
  {
    std::lock_guard lock(mu_);
    token = token_;
    failed = lastErr_.has_value();
  }
  if (!token) return {"none", std::nullopt};
  auto left = std::chrono::floor<std::chrono::seconds>(token->ExpiresAt - now()).count();
  if (failed) return {"renewal_failed", left};
  return {left < 0 ? "expired" : "valid", left};
}

double TokenStore::expiresInSeconds() const {
  TokenPtr token = currentToken();
  if (!token) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(token->ExpiresAt - now());
  return static_cast<double>(ns.count() / 1'000'000'000) +
         static_cast<double>(ns.count() % 1'000'000'000) / 1e9;
}

std::shared_ptr<TokenStore::Flight> TokenStore::newFlightLocked() {
  inFlight_ = std::make_shared<Flight>();
  return inFlight_;
}

void TokenStore::launch(std::shared_ptr<Flight> flight, ConfigPtr config) {
  // co_spawn may run the renewal at once on this thread, up to its first
  // wait; the renewal reads the store (the held refresh token), so it must
  // never start under mu_.
  asio::co_spawn(
      executor_,
      [this, flight, config]() -> asio::awaitable<void> {
        Result<TokenPtr> outcome = co_await renew_(config);
        {
          // Recording and ending the flight are one step: a caller that comes
          // after a failure was recorded starts a renewal of its own.
          std::lock_guard lock(mu_);
          recordLocked(outcome);
          inFlight_.reset();
        }
        std::lock_guard lock(flight->m);
        flight->outcome = std::move(outcome);
        for (auto& w : flight->waiters) w->try_send(boost::system::error_code{});
        flight->waiters.clear();
      },
      asio::detached);
}

asio::awaitable<Result<TokenPtr>> TokenStore::await(std::shared_ptr<Flight> flight,
                                                    Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex, 1);
  {
    std::lock_guard lock(flight->m);
    if (flight->outcome) co_return *flight->outcome;
    flight->waiters.push_back(signal);
  }
  bool timedOut = false;
  if (deadline) {
    asio::steady_timer timer(ex, *deadline);
    auto which = co_await (signal->async_receive(kUseTuple) || timer.async_wait(kUseTuple));
    // A timer that ended because the wait was cancelled is no time-out.
    timedOut = which.index() == 1 && !std::get<0>(std::get<1>(which));
  } else {
    co_await signal->async_receive(kUseTuple);
  }
  if (timedOut) co_return fail(errTokenWaitTimedOut);
  std::lock_guard lock(flight->m);
  // Without an outcome the wait was cancelled; the flight goes on for others.
  if (!flight->outcome) co_return fail(errTokenWaitCanceled);
  co_return *flight->outcome;
}

asio::awaitable<Result<TokenPtr>> TokenStore::obtain(ConfigPtr config, Deadline deadline) {
  if (TokenPtr held = validToken()) co_return held;
  TokenPtr token = currentToken();
  if (valid(token)) co_return token;  // renewed since the first look
  if (!token) {
    log_.debug("No access token held; obtaining one", {});
  } else {
    log_.debug("Access token expired; renewing", {{"expired_at", token->ExpiresAt}});
  }
  std::shared_ptr<Flight> flight;
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    if (valid(token_)) {
      token = token_;
    } else if (inFlight_) {
      flight = inFlight_;
      joined = true;
    } else {
      flight = newFlightLocked();
    }
  }
  if (!flight) {
    log_.debug("Access token renewed by another request; reusing it", {});
    co_return token;
  }
  if (!joined) launch(flight, config);
  Result<TokenPtr> outcome = co_await await(flight, deadline);
  if (joined && outcome) log_.debug("Access token renewed by another request; reusing it", {});
  co_return outcome;
}

asio::awaitable<Result<TokenPtr>> TokenStore::getValidToken(ConfigPtr config) {
  return obtain(std::move(config), std::nullopt);
}

asio::awaitable<Result<TokenPtr>> TokenStore::getValidTokenWithTimeout(ConfigPtr config) {
  const auto wait = saturatingSeconds(config->TokenWaitTimeout > 0 ? config->TokenWaitTimeout : 30);
  return obtain(std::move(config), saturatingDeadline<std::chrono::steady_clock>(
                                       std::chrono::steady_clock::now(), wait));
}

asio::awaitable<Status> TokenStore::renewUnlessRenewed(ConfigPtr config, TokenPtr seen) {
  while (true) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      if (token_ != seen) co_return Status{};
      mine = !inFlight_;
      flight = mine ? newFlightLocked() : inFlight_;
    }
    if (mine) {
      log_.debug("Renewing the access token in the background", {});
      launch(flight, config);
    }
    Result<TokenPtr> outcome = co_await await(flight, std::nullopt);
    if (mine) co_return outcome ? Status{} : Status(std::unexpected(outcome.error()));
    // A joined flight that failed leaves `seen` in place: renew on our own.
  }
}

}  // namespace tessaline
