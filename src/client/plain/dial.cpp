/*
 * Resolves the destination, or uses the addresses readable from the host without a lookup, and
 * connects to each address in turn, opening a fresh socket each time, until one takes the
 * connection. A single timer covers the lookup and every connect: its handler sets
 * `DialState::expired` and cancels whatever is under way. That flag is what tells a time-out apart
 * from a cancellation from outside, since both end the awaited operation with `operation_aborted`.
 * The handler keeps `DialState` alive through a shared pointer and reaches the socket only through
 * a weak one.
 */
#include "client/plain/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client_errors.hpp"
#include "client/dial_guard.hpp"
#include "client/plain/timeout_error.hpp"

namespace tessaline::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// What the time-out's handler reaches: it may run after the dial has ended.
struct DialState {
  explicit DialState(const asio::any_io_executor& e) : resolver(e) {}
  tcp::resolver resolver;
  // Set only by the time-out's handler, and read after each awaited step.
  bool expired = false;
};

// Stops the resolver or the connect under way once `limit` has passed.
void armTimeout(asio::steady_timer& timer, Clock::time_point limit,
                const std::shared_ptr<DialState>& state, std::weak_ptr<tcp::socket> socket) {
  timer.expires_at(limit);
  timer.async_wait([state, socket = std::move(socket)](const error_code& ec) {
    // An error means the timer was cancelled, by the dial ending or by the timer's destruction, so
    // nothing is stopped.
    if (ec) return;
    state->expired = true;
    state->resolver.cancel();
    if (auto s = socket.lock()) {
      error_code ignored;
      s->cancel(ignored);
    }
  });
}

// `from_chars` leaves `number` at 0 when the text does not start with digits or overflows 16 bits,
// so "http" and "70000" both give port 0; "80x" gives 80.
std::uint16_t portNumber(const std::string& port) {
  std::uint16_t number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  return number;
}

// The failure of a lookup that ended with `ec`, or nothing when it found
// addresses.
std::optional<Error> lookupFailure(const DialState& state, const error_code& ec, bool found,
                                   const Endpoint& to, Clock::time_point start) {
  // The time-out is checked before `operation_aborted`, because the timer's own cancel of the
  // resolver ends the lookup that way.
  if (state.expired) return timeoutAfter("Resolving", start);
  if (ec == asio::error::operation_aborted) return errClientCancelled;
  // A lookup that reports no error but finds no address still counts as host not found.
  if (ec || !found) {
    return clientError(errHostNotFound, fmt::format("Could not resolve {}: {}",
                                                    to.toProxy ? "proxy" : "host", to.host));
  }
  return std::nullopt;
}

// What the connects to the addresses came to.
struct Attempts {
  std::optional<Error> refused;  // the dial guard's first refusal
  error_code last;               // the last connect's failure
  bool attempted = false;        // whether any address was allowed
};

// Whether the dial guard lets `ep` be dialed; a refusal is remembered.
bool allowed(const tcp::endpoint& ep, const Endpoint& to, const TransportSettings& settings,
             Attempts& attempts) {
  if (!settings.dialGuard) return true;
  DialTarget target{ep.address().to_string(), ep.port(), to.toProxy};
  if (auto allowed = settings.dialGuard(target); !allowed) {
    if (!attempts.refused) attempts.refused = refusedDial(target, allowed.error());
    return false;
  }
  return true;
}

void tune(tcp::socket& socket, const TransportSettings& settings) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // For sendNow; the asynchronous operations do not depend on this mode.
  socket.non_blocking(true, ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // The same count is used both as the idle time before the first probe and as the interval
  // between probes.
  int seconds = static_cast<int>(settings.keepAlive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// The failure of a dial none of whose connects succeeded.
Error connectFailure(const DialState& state, const Attempts& attempts, const Endpoint& to,
                     Clock::time_point start) {
  if (state.expired) return timeoutAfter("Connection", start);
  // A refusal from the dial guard is reported only when every address was refused. Once any
  // connect was tried, its error wins.
  if (!attempts.attempted && attempts.refused) return *attempts.refused;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::string where = fmt::format("Failed to connect to {} port {} after {} ms", to.host, to.port,
                                  static_cast<long>(millis.count()));
  if (attempts.last == asio::error::connection_refused) {
    return clientError(errConnectionRefused, where + ": Connection refused");
  }
  return Error(where + ": " + attempts.last.message());
}

}  // namespace

asio::awaitable<Status> dial(std::shared_ptr<tcp::socket> socket, const Endpoint& to,
                             const TransportSettings& settings, Clock::time_point limit) {
  auto ex = socket->get_executor();
  // Shared with the time-out's handler, which may outlive this coroutine.
  auto state = std::make_shared<DialState>(ex);
  asio::steady_timer timer(ex);
  armTimeout(timer, limit, state, socket);
  const auto start = Clock::now();

  std::vector<tcp::endpoint> endpoints;
  if (auto known = addressesWithoutLookup(to.host)) {
    const std::uint16_t port = portNumber(to.port);
    for (const asio::ip::address& a : *known) endpoints.emplace_back(a, port);
  } else {
    error_code ec;
    auto results =
        co_await state->resolver.async_resolve(to.host, to.port, tcp::resolver::numeric_service,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (auto why = lookupFailure(*state, ec, !results.empty(), to, start)) co_return fail(*why);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  Attempts attempts;
  for (const tcp::endpoint& ep : endpoints) {
    if (state->expired) break;
    if (!allowed(ep, to, settings, attempts)) continue;
    attempts.attempted = true;
    error_code ec, ignored;
    // Each address starts from a closed socket, so a failed connect leaves no state for the next.
    // On the first pass the close may find nothing open, and its error is ignored.
    socket->close(ignored);
    socket->open(ep.protocol(), ec);
    if (ec) {
      attempts.last = ec;
      continue;
    }
    co_await socket->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    // A connect that completes after the limit has passed is still treated as a time-out.
    if (!ec && !state->expired) {
      timer.cancel();
      tune(*socket, settings);
      co_return Status{};
    }
    attempts.last = ec;
    // An abort without expiry means the socket was cancelled from outside, so the remaining
    // addresses are not tried.
    if (ec == asio::error::operation_aborted && !state->expired) {
      co_return fail(errClientCancelled);
    }
  }
  // Cancelling the timer makes its handler see an error and leave the socket alone.
  timer.cancel();
  co_return fail(connectFailure(*state, attempts, to, start));
}

}  // namespace tessaline::net::detail
