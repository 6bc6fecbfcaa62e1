/*
 * Runs libcurl's multi interface on one asio strand and connects curl's socket and timer callbacks
 * to asio waits. Each Engine joins the EngineRegistry service of its io_context, so shutdown can
 * tear down every engine still alive, and the multi handle is created only when the first transfer
 * starts. curl reports sockets through onSocket and deadlines through onTimer. arm waits on those
 * sockets, and onReady and the timer both call socketAction, whose processDone hands each finished
 * transfer its result. onOpenSocket and onCloseSocket create and close connections here, checking
 * each address with the dial guard; the sockets table holds both descriptors opened here and ones
 * curl opened itself.
 */
#include "client/curl/multi.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <system_error>

#include "client/dial_guard.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tessaline::net::detail {

// Called from the Engine constructor. The back-pointer lets the engine's destructor unregister
// while the registry still exists.
void EngineRegistry::add(Engine* e) {
  std::lock_guard lock(mu_);
  engines_.push_back(e);
  e->registry = this;
}

void EngineRegistry::remove(Engine* e) {
  std::lock_guard lock(mu_);
  std::erase(engines_, e);
}

// Strong references are taken under the lock and teardown runs after it is released. Clearing each
// engine's registry pointer makes an engine destroyed later skip remove.
void EngineRegistry::shutdown() {
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(mu_);
    for (Engine* e : engines_) {
      // An engine that cannot be locked is in its destructor already.
      if (auto held = e->weak_from_this().lock()) engines.push_back(std::move(held));
      e->registry = nullptr;
    }
    engines_.clear();
  }
  for (const auto& e : engines) e->teardown();
}

// The timer is bound to the strand, so its handler is serialized with every other curl call.
Engine::Engine(asio::io_context& io, TransportSettings s)
    : strand(asio::make_strand(io)), settings(std::move(s)), timer(strand) {
  asio::use_service<EngineRegistry>(io).add(this);
}

// The multi handle, and so libcurl and the libraries it pulls in, come with
// the first transfer: a relay that only speaks plain HTTP never loads them.
bool Engine::openMulti() {
  // Repeated starts reuse the handle once it exists.
  if (multi != nullptr) return true;
  multi = curlApi().multi_init();
  if (multi == nullptr) return false;
  curlApi().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
  // The callbacks get this engine back as userp, so the engine must stay where it is while the
  // multi handle lives.
  curlApi().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curlApi().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
  curlApi().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // Caps how many connections curl keeps in its cache.
  curlApi().multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
  return true;
}

Engine::~Engine() {
  // Still set means the event loop, and so its registry, are still there.
  if (registry != nullptr) registry->remove(this);
  // Returns at once if shutdown already cleared the multi handle.
  teardown();
}

void Engine::teardown() {
  if (multi == nullptr) return;
  // Moving the map out keeps each transfer alive while discard runs and leaves active empty.
  // discard removes each easy handle while the multi handle still exists.
  auto transfers = std::move(active);
  active.clear();
  for (auto& [raw, t] : transfers) t->discard();
  transfers.clear();
  // Closes the pooled connections through onCloseSocket while the socket
  // table is still there.
  curlApi().multi_cleanup(multi);
  multi = nullptr;
  for (auto& [fd, st] : sockets) {
    // Marked dead so that wait handlers still pending return without calling into curl. Owned
    // sockets are closed; borrowed ones are only released, leaving the descriptor to curl.
    st->dead = true;
    boost::system::error_code ec;
    if (st->owned) {
      st->sock.close(ec);
    } else {
      st->sock.release(ec);
    }
  }
  sockets.clear();
  // A pending timer wait then completes with an error and skips socketAction.
  timer.cancel();
}

// On CURL_POLL_REMOVE an owned socket stays in the table until onCloseSocket erases it, and only
// its waits are cancelled. A borrowed descriptor is released without being closed and is dropped.
// Any other event finds or creates the state, assigns the descriptor to an asio socket and arms
// it. Returning -1 reports the failure to curl.
int Engine::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* e = static_cast<Engine*>(userp);
  auto it = e->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == e->sockets.end()) return 0;
    std::shared_ptr<SocketState> st = it->second;
    st->wanted = 0;
    boost::system::error_code ec;
    if (st->owned) {
      // The cancelled waits complete with operation_aborted, and onReady re-arms them, which
      // starts nothing while wanted is 0.
      st->sock.cancel(ec);
    } else {
      st->dead = true;
      st->sock.release(ec);
      e->sockets.erase(it);
    }
    return 0;
  }
  std::shared_ptr<SocketState> st;
  if (it == e->sockets.end()) {
    st = std::make_shared<SocketState>(e->strand);
    st->fd = fd;
    boost::system::error_code ec;
    st->sock.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) return -1;
    e->sockets.emplace(fd, st);
  } else {
    st = it->second;
  }
  // For example, CURL_POLL_INOUT sets both bits; arm then starts only the directions that have no
  // wait pending.
  st->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  e->arm(st);
  return 0;
}

int Engine::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* e = static_cast<Engine*>(userp);
  // A negative timeout from curl means no timer is wanted.
  if (timeoutMs < 0) {
    e->timer.cancel();
    return 0;
  }
  // Re-arming cancels the earlier wait, whose handler sees the error and returns. A zero timeout
  // fires on the next turn of the loop.
  e->timer.expires_after(std::chrono::milliseconds(timeoutMs));
  // A weak reference, so a pending wait does not keep the engine alive.
  e->timer.async_wait([weak = e->weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->socketAction(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// The waitingRead and waitingWrite flags allow at most one wait per direction. Each handler holds
// st, so the socket state outlives its pending waits.
void Engine::arm(const std::shared_ptr<SocketState>& st) {
  if (st->dead) return;
  auto weak = weak_from_this();
  if ((st->wanted & CURL_POLL_IN) != 0 && !st->waitingRead) {
    st->waitingRead = true;
    st->sock.async_wait(asio::socket_base::wait_read,
                        [weak, st](const boost::system::error_code& ec) {
                          if (auto self = weak.lock()) self->onReady(st, CURL_POLL_IN, ec);
                        });
  }
  if ((st->wanted & CURL_POLL_OUT) != 0 && !st->waitingWrite) {
    st->waitingWrite = true;
    st->sock.async_wait(asio::socket_base::wait_write,
                        [weak, st](const boost::system::error_code& ec) {
                          if (auto self = weak.lock()) self->onReady(st, CURL_POLL_OUT, ec);
                        });
  }
}

// The flag is cleared first so that arm can start a new wait. An aborted wait comes from the
// cancel in onSocket; re-arming then picks up whatever interest curl has set since.
void Engine::onReady(const std::shared_ptr<SocketState>& st, int direction,
                     const boost::system::error_code& ec) {
  (direction == CURL_POLL_IN ? st->waitingRead : st->waitingWrite) = false;
  if (st->dead) return;
  if (ec == asio::error::operation_aborted) {
    arm(st);
    return;
  }
  // curl dropped interest in this direction while the wait was pending.
  if ((st->wanted & direction) == 0) return;
  // A failed wait reaches curl as CURL_CSELECT_ERR.
  int flags =
      ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  socketAction(st->fd, flags);
  // A completed async_wait does not repeat, so it is started again for the interest that is still
  // wanted.
  arm(st);
}

void Engine::socketAction(curl_socket_t fd, int flags) {
  // curl's callbacks may finish transfers and drop references to this engine; the local copy keeps
  // it alive through processDone.
  auto keep = shared_from_this();
  int running = 0;
  curlApi().multi_socket_action(multi, fd, flags, &running);
  processDone();
}

void Engine::processDone() {
  int left = 0;
  // Drains every queued message. CURLINFO_PRIVATE returns the Transfer pointer set in
  // setCallbacks, and pointers no longer in active are skipped.
  while (CURLMsg* msg = curlApi().multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curlApi().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode rc = msg->data.result;
    auto it = active.find(raw);
    if (it == active.end()) continue;
    // A local copy, because finish erases the transfer from active.
    std::shared_ptr<Transfer> t = it->second;
    t->finish(rc);
  }
}

curl_socket_t Engine::onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(clientp);
  Engine& e = *t->engine;
  // Only primary IPv4 and IPv6 connections are opened; anything else gets CURL_SOCKET_BAD.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (addr->family != AF_INET && addr->family != AF_INET6) return CURL_SOCKET_BAD;

  if (e.settings.dialGuard) {
    DialTarget target;
    if (addr->family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &addr->addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      target.address = asio::ip::address_v4(bytes).to_string();
      const auto* p = reinterpret_cast<const unsigned char*>(&in.sin_port);
      // The port is read in network byte order: bytes 0x1F 0x90 give 0x1F << 8 | 0x90 = 8080.
      target.port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    } else {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &addr->addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      // The scope id is kept, so a link-local address carries its zone.
      target.address = asio::ip::address_v6(bytes, in6.sin6_scope_id).to_string();
      const auto* p = reinterpret_cast<const unsigned char*>(&in6.sin6_port);
      target.port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    }
    // Through a proxy, the address checked here is the proxy's.
    target.toProxy = !t->proxy.empty();
    if (auto allowed = e.settings.dialGuard(target); !allowed) {
      // Only the first refusal is kept; errorFor reports it in place of curl's connect error.
      if (!t->guardError) t->guardError = refusedDial(target, allowed.error());
      return CURL_SOCKET_BAD;
    }
  }

  auto st = std::make_shared<SocketState>(e.strand);
  boost::system::error_code ec;
  st->sock.open(addr->family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  // A socket that cannot be opened reaches curl as CURL_SOCKET_BAD.
  if (ec) return CURL_SOCKET_BAD;
  st->fd = st->sock.native_handle();
  st->owned = true;
  auto [it, inserted] = e.sockets.try_emplace(st->fd, st);
  if (!inserted) {
    // A borrowed descriptor that curl closed without telling; the number is reused.
    it->second->dead = true;
    it->second->sock.release(ec);
    it->second = st;
  }
  return st->fd;
}

int Engine::onCloseSocket(void* clientp, curl_socket_t fd) {
  // CLOSESOCKETDATA is the engine, not the transfer, because curl also closes cached connections
  // after their transfer is gone.
  auto* e = static_cast<Engine*>(clientp);
  auto it = e->sockets.find(fd);
  // An owned socket is closed through asio, which aborts its pending waits; any other descriptor
  // is closed directly.
  if (it != e->sockets.end() && it->second->owned) {
    std::shared_ptr<SocketState> st = it->second;
    e->sockets.erase(it);
    st->dead = true;
    boost::system::error_code ec;
    st->sock.close(ec);
    return 0;
  }
#ifdef _WIN32
  return closesocket(fd);
#else
  return ::close(fd);
#endif
}

void Engine::start(const std::shared_ptr<Transfer>& t) {
  // A failure completes the head waiter with an error, so the caller's send returns that error.
  if (!openMulti()) {
    t->finished = true;
    t->failure = Error("starting the request: curl_multi_init failed");
    t->headWaiter.complete(fail(*t->failure));
    return;
  }
  // Registered before add_handle so that processDone can find it, and erased again if adding
  // fails.
  active.emplace(t.get(), t);
  CURLMcode mc = curlApi().multi_add_handle(multi, t->easy);
  if (mc != CURLM_OK) {
    active.erase(t.get());
    t->finished = true;
    t->failure = Error(std::string("starting the request: ") + curlApi().multi_strerror(mc));
    t->headWaiter.complete(fail(*t->failure));
    return;
  }
  // Tells finish, abort and discard to remove the easy handle from the multi handle.
  t->inMulti = true;
}

}  // namespace tessaline::net::detail
