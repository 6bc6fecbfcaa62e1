/*
 * Runs the HTTP server. listen() resolves and binds the acceptor, and start() spawns an accept
 * loop on the accept strand that hands each socket to a new plain or TLS connection coroutine.
 * shutdown() stops accepting and waits for the connections to end. Server::State is shared by the
 * Server, the accept loop and every connection, so it outlives the Server while any of them runs.
 * Its mutex guards the connection table and the listening, accepting and started flags, and
 * remove() and acceptEnded() notify the condition variable that shutdown() waits on.
 */
#include "server/http_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <unordered_map>

#include "base/event_loop.hpp"
#include "server/connection.hpp"
#include "server/http_connection.hpp"
#include "server/listen_address.hpp"

namespace tessaline::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error errServerClosed("http: Server closed");

const Error errDeadlineExceeded("context deadline exceeded");

namespace {

// These failures come from exhausted descriptors, buffers or memory, or from a peer that aborted
// before being accepted; the loop retries them after a pause instead of ending.
bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Whole seconds print as seconds, so 1000 ms gives "1s"; anything else prints as milliseconds,
// such as "40ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

struct Server::State : ServerCore {
  State(EventLoop& l, ServerOptions o, Handler h)
      : loop(l), ioc(l.context()), acceptStrand(asio::make_strand(ioc)) {
    options = std::move(o);
    handler = std::move(h);
    // A header limit of zero falls back to 1 << 20 bytes (1 MiB).
    if (options.maxHeaderBytes == 0) options.maxHeaderBytes = 1 << 20;
  }

  EventLoop& loop;
  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint bound;

  std::mutex mu;
  std::condition_variable cv;
  // Keyed by address so that remove() can erase by the pointer a connection passes. The pointers
  // are weak, so the table never keeps a connection alive.
  std::unordered_map<const ConnectionBase*, std::weak_ptr<ConnectionBase>> conns;
  bool listening = false;
  bool accepting = false;  // the accept loop runs
  // Set once by start(); a second start() is refused with "already serving".
  bool started = false;

  void add(const std::shared_ptr<ConnectionBase>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }

  void remove(const ConnectionBase* c) override {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }

  void acceptEnded() {
    std::lock_guard lock(mu);
    accepting = false;
    cv.notify_all();
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// Errors from the socket options are not checked; only a failed remote_endpoint drops the socket,
// which closes when it is destroyed.
void startConnection(const StatePtr& st, ConnectionSocket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  const tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  const auto executor = sock.get_executor();
  std::shared_ptr<ConnectionBase> conn;
  // When a TLS context factory is set, it is asked once per connection; a null context drops the
  // connection with a logged line.
  if (st->options.tlsContext) {
    std::shared_ptr<asio::ssl::context> ctx = st->options.tlsContext();
    if (!ctx) {
      st->log(fmt::format("http: TLS handshake error from {}: no TLS context", endpointText(peer)));
      return;
    }
    conn = makeTlsConnection(st, std::move(sock), std::move(ctx), peer);
  } else {
    conn = makePlainConnection(st, std::move(sock), peer);
  }
  // Registered before it runs, so shutdown() and connectionCount() see it. run() gets its own
  // shared pointer, which keeps the connection alive. Binding awaitedCancel's slot means that
  // emitting the signal cancels whatever run() is awaiting.
  st->add(conn);
  // run() contains its own failures; anything that still escapes ends this
  // connection only.
  // The handler holds the server weakly: it may outlive the server when the
  // loop is torn down with the connection still queued.
  asio::co_spawn(executor, conn->run(conn),
                 asio::bind_cancellation_slot(
                     conn->awaitedCancel.slot(),
                     [weak = std::weak_ptr<Server::State>(st), peer](std::exception_ptr e) {
                       const StatePtr server = weak.lock();
                       // A normal end, or a server state already destroyed, logs nothing.
                       if (!e || !server) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         server->logFailure(endpointText(peer), x.what());
                       } catch (...) {
                         server->logFailure(endpointText(peer), "unknown exception");
                       }
                     }));
}

// Sockets are accepted onto the loop's connection context, not the accept strand. The loop ends on
// shutdown or on a lasting error. It then closes the acceptor and clears accepting, and calls done
// last.
Task<void> acceptLoop(StatePtr st, std::function<void(Status)> done) {
  Status result;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await st->acceptor->async_accept(st->loop.connectionContext(), useTuple);
    // Checked after every accept, so a socket accepted during shutdown is dropped rather than
    // served. The acceptor cancel posted by shutdown() is what wakes a pending accept.
    if (st->shuttingDown.load()) {
      result = fail(errServerClosed);
      break;
    }
    if (ec) {
      if (transientAcceptError(ec)) {
        // The backoff doubles from 5 ms up to a 1 s cap: 5, 10, 20 … 640, then 1000 instead of
        // 1280.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        st->log(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}",
                            endpointText(st->bound), systemErrorText(ec), durationText(backoff)));
        asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
        co_await timer.async_wait(useTuple);
        continue;
      }
      result = fail(fmt::format("accept tcp {}: {}", endpointText(st->bound), systemErrorText(ec)));
      break;
    }
    // A successful accept resets the backoff, so the next transient failure starts again at 5 ms.
    backoff = std::chrono::milliseconds(0);
    startConnection(st, std::move(sock));
  }
  boost::system::error_code ignored;
  st->acceptor->close(ignored);
  st->acceptEnded();
  if (done) done(std::move(result));
}

}  // namespace

Server::Server(EventLoop& loop, ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(loop, std::move(options), std::move(handler))) {}

// The close is posted to the accept strand, where the acceptor is used. The captured pointer keeps
// the state alive until the close runs.
Server::~Server() {
  // Connections hold the state by shared pointer and outlive this object if
  // they must; closing the listener is all that is owed here.
  auto st = state_;
  asio::post(st->acceptStrand, [st] {
    boost::system::error_code ignored;
    if (st->acceptor) st->acceptor->close(ignored);
  });
}

Status Server::listen() {
  std::lock_guard lock(state_->mu);
  // A repeated listen() succeeds without rebinding.
  if (state_->listening) return {};
  Result<tcp::endpoint> ep = resolveListenAddress(state_->ioc, state_->options.address);
  if (!ep) return fail(ep.error());
  // value() cannot fail here: resolveListenAddress already split the same address successfully.
  // With an empty host, errors show only the port, as in "listen tcp :8080".
  const bool anyHost = splitHostPort(state_->options.address).value().host.empty();
  const std::string opText =
      fmt::format("listen tcp {}", anyHost ? fmt::format(":{}", ep->port()) : endpointText(*ep));

  tcp::acceptor acc(state_->acceptStrand);
  boost::system::error_code ec;
  acc.open(ep->protocol(), ec);
  if (ec) return fail(fmt::format("{}: socket: {}", opText, systemErrorText(ec)));
  // On an IPv6 any-address, v6_only is turned off so the socket also takes IPv4 peers. Errors from
  // this option and from reuse_address are overwritten by bind's result in the same ec.
  if (anyHost && ep->protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(*ep, ec);
  if (ec) return fail(fmt::format("{}: bind: {}", opText, systemErrorText(ec)));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("{}: listen: {}", opText, systemErrorText(ec)));
  // The endpoint is read back because port 0 lets the system choose the port; port() and
  // localAddress() report the real one.
  state_->bound = acc.local_endpoint(ec);
  state_->acceptor.emplace(std::move(acc));
  state_->listening = true;
  return {};
}

std::string Server::localAddress() const {
  return endpointText(state_->bound);
}

std::uint16_t Server::port() const {
  return state_->bound.port();
}

// listen() is called even after an explicit listen() and returns success at once. The started flag
// keeps a second accept loop from starting.
void Server::start(std::function<void(Status)> done) {
  if (state_->shuttingDown.load()) {
    if (done) done(fail(errServerClosed));
    return;
  }
  if (Status s = listen(); !s) {
    if (done) done(std::move(s));
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->started) {
      if (done) done(fail("http: Server already serving"));
      return;
    }
    state_->started = true;
    state_->accepting = true;
  }
  asio::co_spawn(state_->acceptStrand, acceptLoop(state_, std::move(done)), asio::detached);
}

Status Server::serve() {
  std::promise<Status> promise;
  std::future<Status> result = promise.get_future();
  // done fires on a loop thread, so a caller that is itself a loop thread would block the thread
  // that has to fulfil the promise.
  start([&promise](Status s) { promise.set_value(std::move(s)); });
  return result.get();
}

Status Server::shutdown(Clock::time_point deadline) {
  const StatePtr st = state_;
  // Set before the acceptor is cancelled, so the accept loop sees the flag as soon as its pending
  // accept wakes.
  st->shuttingDown.store(true);
  asio::post(st->acceptStrand, [st] {
    boost::system::error_code ignored;
    if (st->acceptor) st->acceptor->cancel(ignored);
    if (st->acceptor) st->acceptor->close(ignored);
  });

  // New connections that have sent nothing yet are given a few seconds, as
  // their request may be on its way; idle ones are closed at once.
  constexpr auto newGrace = std::chrono::seconds(5);
  std::unique_lock lock(st->mu);
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (auto& [raw, weak] : st->conns) {
      if (auto c = weak.lock()) {
        const Phase p = c->phase.load();
        // Idle connections are closed at once, while fresh ones get a 5 s grace from acceptance.
        // closeFromServer(true) skips any connection that has turned active by the time the close
        // reaches its strand.
        if (p == Phase::idle || (p == Phase::fresh && now - c->accepted >= newGrace)) {
          c->closeFromServer(true);
        }
      }
    }
    // Success needs both an empty table and a finished accept loop, so that no connection can
    // still be added.
    if (st->conns.empty() && !st->accepting) return {};
    if (now >= deadline) break;
    // Wakes on remove() or acceptEnded(), or at least every 500 ms. Phase changes do not notify,
    // so the timed wake is what catches connections that went idle or outlived their grace.
    st->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(500)));
  }
  for (auto& [raw, weak] : st->conns) {
    // Past the deadline, every remaining connection is closed, whatever its phase.
    if (auto c = weak.lock()) c->closeFromServer(false);
  }
  return fail(errDeadlineExceeded);
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

}  // namespace tessaline::net
