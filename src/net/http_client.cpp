/*
 * Sends outbound HTTP requests on the event loop. HttpClient::send checks a request, picks a
 * proxy, and hands it either to the built-in plain engine or to a curl-backed Engine. On the curl
 * path, prepare builds a Transfer around an easy handle, and start adds it to the engine's multi
 * handle. The Engine drives curl's multi socket interface by turning each watched socket into asio
 * waits and curl's timer into a steady_timer, then collects finished transfers. A Transfer parses
 * the response head, completes its head waiter with an HttpResponse whose CurlBody pulls buffered
 * chunks, and pauses curl while too much body is held; later work on a transfer is posted to the
 * engine's strand.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <fmt/format.h>
#include "net/curl_api.hpp"

#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "net/body_pipe.hpp"
#include "net/content_decoder.hpp"
#include "net/dial_guard.hpp"
#include "net/plain_engine.hpp"
#include "net/proxied_target_check.hpp"
#include "net/response_body.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tessaline::net {

namespace asio = boost::asio;

namespace {

// Body bytes held per response before curl is asked to stop reading.
constexpr std::size_t kMaxBufferedBody = 256 * 1024;
// Passed to CURLOPT_BUFFERSIZE for every transfer, so a single onWrite delivers at most this many
// bytes.
constexpr long kReceiveBufferBytes = 64 * 1024;
// The most a decoded piece of a compressed body holds.
constexpr std::size_t kDecodedPiece = 32 * 1024;

// Refuses CR, LF and NUL, any of which would break the header line or cut short the C string given
// to curl; an empty value passes.
bool isValidHeaderValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// A linear scan in list order. With duplicate names the first one wins: two Content-Encoding lines
// yield the value of the earlier one.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Uses the first readable, non-empty file among curl's default CA path and two common system
// bundles, then appends extraPem. If no file yields data, the result is extraPem alone.
std::string trustedRootsWith(std::string_view extraPem) {
  std::vector<std::string> candidates;
  // A throwaway easy handle is how curl's default CA file is asked for; if easy_init fails, only
  // the fixed paths are tried.
  if (CURL* probe = curlApi().easy_init()) {
    char* path = nullptr;
    if (curlApi().easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      candidates.emplace_back(path);
    }
    curlApi().easy_cleanup(probe);
  }
  candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  candidates.emplace_back("/etc/pki/tls/certs/ca-bundle.crt");
  std::string bundle;
  for (const std::string& path : candidates) {
    auto data = readWholeFile(path);
    if (!data) continue;
    bundle = std::move(*data);
    // An empty file leaves bundle empty, so the search goes on; a later unreadable file leaves it
    // as it was.
    if (!bundle.empty()) break;
  }
  // Puts the extra PEM on its own line when the file's last certificate ends without a newline.
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle.append(extraPem);
  return bundle;
}

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// A socket curl watches. Sockets curl opens for connections are created (and
// closed) here; others it hands over, such as the resolver's wake-up pipe, are
// borrowed and released when curl stops watching them.
struct SocketState {
  // The socket takes the strand as its executor, so its wait handlers run on the strand.
  explicit SocketState(const Strand& strand) : sock(strand) {}
  asio::ip::tcp::socket sock;
  // The descriptor as curl knows it, and the key under which Engine::sockets holds this state.
  curl_socket_t fd = CURL_SOCKET_BAD;
  // True when onOpenSocket created the socket; this decides between close and release when curl
  // lets go of it.
  bool owned = false;
  // Set once the socket has left curl's hands; onReady and arm then do nothing, so pending waits
  // end quietly.
  bool dead = false;
  // The CURL_POLL_IN/CURL_POLL_OUT mask from curl's last socket callback; 0 after
  // CURL_POLL_REMOVE.
  int wanted = 0;
  // These flags keep a second async_wait from stacking up in a direction that already has one
  // pending.
  bool waitingRead = false;
  bool waitingWrite = false;
};

class Engine;
class Transfer;

// The engines of one event loop. An engine's transfers, and the coroutines
// waiting on them, hold the engine; the loop's shutdown is where those holds
// end when the loop goes away with transfers still in flight.
class EngineRegistry : public asio::execution_context::service {
 public:
  using key_type = EngineRegistry;
  // The identity that asio::use_service looks up, which gives one registry per io_context.
  static inline asio::execution_context::id id;

  explicit EngineRegistry(asio::execution_context& context) : service(context) {}

  void add(Engine* e);
  void remove(Engine* e);

 private:
  void shutdown() override;

  // Guards engines_, since engines can be created and destroyed on any thread.
  std::mutex mu_;
  // Non-owning: each engine removes itself in its destructor while its registry pointer is still
  // set.
  std::vector<Engine*> engines_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::io_context& io, TransportSettings s);
  ~Engine();

  // Lets go of every transfer and connection. Run when the event loop shuts
  // down, which ends the cycles between the engine, its transfers and the
  // coroutines waiting on them, or from the destructor.
  void teardown();

  Result<std::shared_ptr<Transfer>> prepare(HttpRequest request, const UrlParts& target,
                                            std::string proxy);
  void start(const std::shared_ptr<Transfer>& t);
  bool openMulti();
  void socketAction(curl_socket_t fd, int flags);

  // Serialises the multi handle, curl's callbacks, socket waits and the timer of this engine.
  Strand strand;
  TransportSettings settings;
  // Created lazily by openMulti; null before the first curl transfer and again after teardown.
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  // Held through shared_ptr so that pending wait handlers keep a SocketState alive after it is
  // erased here.
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
  // Owns each transfer that was handed to the multi handle. The raw-pointer key lets processDone
  // find a transfer from the pointer stored in CURLINFO_PRIVATE.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  EngineRegistry* registry = nullptr;  // cleared when the event loop shuts down

  static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int onCloseSocket(void* clientp, curl_socket_t fd);

 private:
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  void arm(const std::shared_ptr<SocketState>& st);
  void onReady(const std::shared_ptr<SocketState>& st, int direction,
               const boost::system::error_code& ec);
  void processDone();
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // The transfer holds the engine, so the engine outlives every transfer still in flight.
  explicit Transfer(std::shared_ptr<Engine> e) : engine(std::move(e)) {}
  // Frees what prepare gave curl. curl keeps pointers into headerList, errorBuffer and fixedBody,
  // so these live exactly as long as the easy handle.
  ~Transfer() {
    if (easy != nullptr) curlApi().easy_cleanup(easy);
    if (headerList != nullptr) curlApi().slist_free_all(headerList);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t onRead(char* data, std::size_t size, std::size_t n, void* userp);

  // All of the following run on the engine's strand.
  template <typename Handler>
  void read(Handler&& handler) {
    // A buffered chunk is delivered at once through a local waiter, without touching chunkWaiter.
    if (!chunks.empty()) {
      // What is buffered goes in one piece (up to the buffering bound): one
      // hop to the reader for many of curl's writes.
      std::string chunk = std::move(chunks.front());
      chunks.pop_front();
      buffered -= chunk.size();
      // With 64 KiB pieces queued, four join (4 × 64 KiB reaches the 256 KiB bound exactly) and
      // the fifth is left for the next read.
      while (!chunks.empty() && chunk.size() + chunks.front().size() <= kMaxBufferedBody) {
        chunk += chunks.front();
        buffered -= chunks.front().size();
        chunks.pop_front();
      }
      Waiter<Result<std::string>> w;
      w.set(std::forward<Handler>(handler));
      w.complete(std::move(chunk));
      // Draining may bring buffered below the bound, so a receive paused by onWrite can start
      // again.
      resumeReceiving();
      return;
    }
    // Once finished and drained, a read reports the stored failure, or an empty string as the end
    // of the body.
    if (finished) {
      Waiter<Result<std::string>> w;
      w.set(std::forward<Handler>(handler));
      if (failure) {
        w.complete(fail(*failure));
      } else {
        w.complete(std::string());
      }
      return;
    }
    // Nothing is at hand yet; onWrite, finish or abort completes this waiter later.
    chunkWaiter.set(std::forward<Handler>(handler));
  }

  void finish(CURLcode rc);
  void abort(const Error& why);
  // Leaves curl and drops whatever awaits this transfer, resuming nothing.
  void discard();
  void resumeSending();
  void resumeReceiving();

  std::shared_ptr<Engine> engine;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // curl writes its detailed message here, and errorFor prefers that text to easy_strerror.
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  std::string method;
  std::string url;
  // Owns the bytes that CURLOPT_POSTFIELDS points at, which curl uses without copying.
  std::string fixedBody;
  std::string proxy;
  std::string trustedRoots;  // kept alive for curl's blob options
  std::shared_ptr<BodyPipe> pipe;
  // True when prepare asked for gzip itself and turned curl's decoding off, so headComplete has to
  // set up decoding.
  bool addedGzip = false;

  ResponseHead head;
  // Set at the blank line that ends a final (status 200 or higher) head. Later header callbacks,
  // such as trailers, are then ignored.
  bool headDone = false;
  // Set by a 101 head; from then on onHeader returns 0, which stops curl.
  bool switchedUnasked = false;
  std::deque<std::string> chunks;
  // The total size of chunks, compared with kMaxBufferedBody to pause and resume curl.
  std::size_t buffered = 0;
  // Both pause flags are kept because easy_pause sets the whole pause state at once; pauseMask
  // rebuilds that state from the two flags.
  bool recvPaused = false;
  bool sendPaused = false;
  // True from a successful multi_add_handle until finish, abort or discard removes the handle.
  bool inMulti = false;
  bool finished = false;
  std::optional<Error> failure;
  // Holds the dial guard's refusal, so that curl's generic CURLE_COULDNT_CONNECT is reported as
  // that refusal.
  std::optional<Error> guardError;
  // Completed once with the response head, or with a failure if no head ever arrives.
  Waiter<Result<HttpResponse>> headWaiter;
  // The reader waiting for body bytes; onWrite completes it directly when it is pending.
  Waiter<Result<std::string>> chunkWaiter;

 private:
  void headerLine(std::string_view line);
  void headComplete();
  Error errorFor(CURLcode rc);
  void closePipe(const Error& why) {
    if (pipe) pipe->close(why);
  }
  int pauseMask() const {
    return (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0);
  }
};

// A response body delivered by a curl transfer.
class CurlBody final : public ResponseBody {
 public:
  // `decoder` undoes the content coding that was asked for; curl's own
  // decoding is off, since it passes a coded stream cut short as whole.
  CurlBody(std::shared_ptr<Transfer> t, std::optional<ContentDecoder> decoder,
           std::optional<Error> codingError)
      : t_(std::move(t)), decoder_(std::move(decoder)), codingError_(std::move(codingError)) {}
  // Dropping the body aborts a transfer that is still running.
  ~CurlBody() override { cancel(); }
  asio::awaitable<Result<std::string>> read() override;
  void cancel() override;

 private:
  asio::awaitable<Result<std::string>> readRaw();

  std::shared_ptr<Transfer> t_;
  std::optional<ContentDecoder> decoder_;
  std::optional<Error> codingError_;
};

// ---- Engine: curl's multi interface on the strand ----

void EngineRegistry::add(Engine* e) {
  std::lock_guard lock(mu_);
  engines_.push_back(e);
  // Lets the engine's destructor tell whether the registry still exists.
  e->registry = this;
}

void EngineRegistry::remove(Engine* e) {
  std::lock_guard lock(mu_);
  std::erase(engines_, e);
}

// asio calls this as the io_context shuts down. Live engines are locked into strong references and
// their registry pointers cleared under the lock; teardown then runs outside it.
void EngineRegistry::shutdown() {
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(mu_);
    for (Engine* e : engines_) {
      // An engine that cannot be locked is in its destructor already.
      if (auto held = e->weak_from_this().lock()) engines.push_back(std::move(held));
      // Cleared so that the engine's destructor no longer calls back into this service.
      e->registry = nullptr;
    }
    engines_.clear();
  }
  for (const auto& e : engines) e->teardown();
}

Engine::Engine(asio::io_context& io, TransportSettings s)
    : strand(asio::make_strand(io)), settings(std::move(s)), timer(strand) {
  // use_service creates the registry on the first engine of this io_context.
  asio::use_service<EngineRegistry>(io).add(this);
}

// The multi handle, and so libcurl and the libraries it pulls in, come with
// the first transfer: a relay that only speaks plain HTTP never loads them.
bool Engine::openMulti() {
  // Idempotent: later transfers reuse the same multi handle.
  if (multi != nullptr) return true;
  multi = curlApi().multi_init();
  if (multi == nullptr) return false;
  curlApi().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
  curlApi().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curlApi().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
  curlApi().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // Caps how many idle connections curl keeps for reuse.
  curlApi().multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
  return true;
}

Engine::~Engine() {
  // Still set means the event loop, and so its registry, are still there.
  if (registry != nullptr) registry->remove(this);
  // Frees the multi handle and sockets even when the registry never called teardown.
  teardown();
}

// A null multi means the handle was never opened or has already been torn down, so a second call
// does nothing.
void Engine::teardown() {
  if (multi == nullptr) return;
  // Moving active aside means the transfers are reached only through this local map while they are
  // discarded; any transfer nothing else holds dies when the local map is cleared.
  auto transfers = std::move(active);
  active.clear();
  // Each easy handle leaves the multi handle before multi_cleanup below, and waiters are dropped
  // without resuming anyone.
  for (auto& [raw, t] : transfers) t->discard();
  transfers.clear();
  // Closes the pooled connections through onCloseSocket while the socket
  // table is still there.
  curlApi().multi_cleanup(multi);
  multi = nullptr;
  // The sockets left over are marked dead so their pending waits end quietly. Owned ones are
  // closed; borrowed ones are released, which leaves the descriptor open.
  for (auto& [fd, st] : sockets) {
    st->dead = true;
    boost::system::error_code ec;
    if (st->owned) {
      st->sock.close(ec);
    } else {
      st->sock.release(ec);
    }
  }
  sockets.clear();
  // Any pending curl timeout ends with an error code, which its handler ignores.
  timer.cancel();
}

// curl's socket callback runs inside curl calls made by this engine. It turns curl's interest in a
// descriptor into asio waits.
int Engine::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* e = static_cast<Engine*>(userp);
  auto it = e->sockets.find(fd);
  // An owned socket stays in the table until onCloseSocket closes it. Its waits are cancelled, and
  // with wanted now 0, onReady re-arms nothing. A borrowed socket is released and forgotten.
  if (what == CURL_POLL_REMOVE) {
    if (it == e->sockets.end()) return 0;
    std::shared_ptr<SocketState> st = it->second;
    st->wanted = 0;
    boost::system::error_code ec;
    if (st->owned) {
      st->sock.cancel(ec);
    } else {
      st->dead = true;
      st->sock.release(ec);
      e->sockets.erase(it);
    }
    return 0;
  }
  std::shared_ptr<SocketState> st;
  // A descriptor that onOpenSocket did not create is wrapped with assign and stays unowned.
  // Returning -1 tells curl the callback failed.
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
  // Only the IN and OUT bits are kept: CURL_POLL_INOUT arms both waits, and CURL_POLL_IN arms only
  // the read wait.
  st->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  e->arm(st);
  return 0;
}

// curl's timer callback. A negative timeout cancels the timer. Otherwise the timer is re-armed,
// and expires_after aborts the previous wait. A timeout of 0 fires on the next turn of the loop.
int Engine::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* e = static_cast<Engine*>(userp);
  if (timeoutMs < 0) {
    e->timer.cancel();
    return 0;
  }
  e->timer.expires_after(std::chrono::milliseconds(timeoutMs));
  // The handler holds the engine only weakly, so a pending timeout does not keep the engine alive.
  e->timer.async_wait([weak = e->weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->socketAction(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Starts at most one wait per direction. onReady clears the flag and calls arm again, so waits
// repeat for as long as curl keeps the bit in wanted.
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

void Engine::onReady(const std::shared_ptr<SocketState>& st, int direction,
                     const boost::system::error_code& ec) {
  (direction == CURL_POLL_IN ? st->waitingRead : st->waitingWrite) = false;
  if (st->dead) return;
  // A cancelled wait re-arms in case curl asked for the socket again in the meantime; with wanted
  // at 0 nothing is armed.
  if (ec == asio::error::operation_aborted) {
    arm(st);
    return;
  }
  // curl may have dropped interest in this direction while the wait was pending.
  if ((st->wanted & direction) == 0) return;
  // A wait error goes to curl as CURL_CSELECT_ERR, so curl can fail the connection.
  int flags =
      ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  socketAction(st->fd, flags);
  arm(st);
}

void Engine::socketAction(curl_socket_t fd, int flags) {
  // processDone can destroy finished transfers, each of which holds the engine; this reference
  // keeps the engine alive until the call returns.
  auto keep = shared_from_this();
  int running = 0;
  curlApi().multi_socket_action(multi, fd, flags, &running);
  processDone();
}

void Engine::processDone() {
  int left = 0;
  while (CURLMsg* msg = curlApi().multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curlApi().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode rc = msg->data.result;
    auto it = active.find(raw);
    // Messages for transfers already aborted or discarded, which are no longer in active, are
    // skipped.
    if (it == active.end()) continue;
    // Copied to a local reference, since finish erases the map entry.
    std::shared_ptr<Transfer> t = it->second;
    t->finish(rc);
  }
}

// Opens every connection socket itself, so the dial guard can vet each address and the socket gets
// registered as owned.
curl_socket_t Engine::onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(clientp);
  Engine& e = *t->engine;
  // Only IPv4 and IPv6 connection sockets are opened here; CURL_SOCKET_BAD tells curl the open
  // failed.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (addr->family != AF_INET && addr->family != AF_INET6) return CURL_SOCKET_BAD;

  // The guard sees each resolved address before the connect. The port is read from network byte
  // order: bytes 0x01 0xBB give 443.
  if (e.settings.dialGuard) {
    DialTarget target;
    if (addr->family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &addr->addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      target.address = asio::ip::address_v4(bytes).to_string();
      const auto* p = reinterpret_cast<const unsigned char*>(&in.sin_port);
      target.port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    } else {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &addr->addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      target.address = asio::ip::address_v6(bytes, in6.sin6_scope_id).to_string();
      const auto* p = reinterpret_cast<const unsigned char*>(&in6.sin6_port);
      target.port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    }
    // With a proxy set, curl dials the proxy, and toProxy tells the guard that this is the case.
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
  if (ec) return CURL_SOCKET_BAD;
  st->fd = st->sock.native_handle();
  st->owned = true;
  // Registered under its descriptor, so onSocket finds it later and sees it as owned.
  auto [it, inserted] = e.sockets.try_emplace(st->fd, st);
  if (!inserted) {
    // A borrowed descriptor that curl closed without telling; the number is reused.
    it->second->dead = true;
    it->second->sock.release(ec);
    it->second = st;
  }
  return st->fd;
}

// Owned sockets are erased and closed through asio, which closes the descriptor as well. Any other
// descriptor is closed directly.
int Engine::onCloseSocket(void* clientp, curl_socket_t fd) {
  auto* e = static_cast<Engine*>(clientp);
  auto it = e->sockets.find(fd);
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

// Runs on the strand after headWaiter is set, so a failure here completes the waiter at once.
void Engine::start(const std::shared_ptr<Transfer>& t) {
  if (!openMulti()) {
    t->finished = true;
    t->failure = Error("starting the request: curl_multi_init failed");
    t->headWaiter.complete(fail(*t->failure));
    return;
  }
  // active holds the transfer for as long as curl uses it, and gives it up again if the add fails.
  active.emplace(t.get(), t);
  CURLMcode mc = curlApi().multi_add_handle(multi, t->easy);
  if (mc != CURLM_OK) {
    active.erase(t.get());
    t->finished = true;
    t->failure = Error(std::string("starting the request: ") + curlApi().multi_strerror(mc));
    t->headWaiter.complete(fail(*t->failure));
    return;
  }
  t->inMulti = true;
}

Result<std::shared_ptr<Transfer>> Engine::prepare(HttpRequest request, const UrlParts& target,
                                                  std::string proxy) {
  // The transfer holds the engine through shared_from_this, so prepare must be called on an engine
  // owned by a shared_ptr.
  auto t = std::make_shared<Transfer>(shared_from_this());
  t->method = request.method;
  t->url = request.url;
  t->proxy = std::move(proxy);

  // Headers: the caller's, in order, plus lines that keep curl from adding its own.
  bool hasAccept = false;
  bool hasExpect = false;
  bool hasContentType = false;
  bool hasAcceptEncoding = false;
  bool hasRange = false;
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curlApi().slist_append(list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  };
  for (const Header& h : request.headers) {
    // Framing headers are dropped, because curl frames the body itself from the size options set
    // below.
    if (equalFoldAscii(h.name, "Content-Length") || equalFoldAscii(h.name, "Transfer-Encoding")) {
      continue;
    }
    hasAccept = hasAccept || equalFoldAscii(h.name, "Accept");
    hasExpect = hasExpect || equalFoldAscii(h.name, "Expect");
    hasContentType = hasContentType || equalFoldAscii(h.name, "Content-Type");
    hasAcceptEncoding = hasAcceptEncoding || equalFoldAscii(h.name, "Accept-Encoding");
    hasRange = hasRange || equalFoldAscii(h.name, "Range");
    // An empty value is written as "Name;", which is how curl sends a header with no value;
    // "Name:" would remove the header instead.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // With these blanks, a POST does not gain curl's default Content-Type or an "Expect:
  // 100-continue" unless the caller sent one.
  if (!hasAccept) append("Accept:");
  if (!hasExpect) append("Expect:");
  if (!hasContentType) append("Content-Type:");
  t->headerList = list;

  CURL* easy = curlApi().easy_init();
  // On failure, the transfer's destructor frees the header list that is already attached to it.
  if (easy == nullptr) return fail("curl_easy_init failed");
  t->easy = easy;
  Transfer* raw = t.get();
  // Lets processDone map a finished easy handle back to this transfer.
  curlApi().easy_setopt(easy, CURLOPT_PRIVATE, raw);
  curlApi().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Larger receive writes than curl's 16 KiB default: fewer callbacks and
  // hand-overs per streamed body.
  curlApi().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curlApi().easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer.data());
  if (curlApi().easy_setopt(easy, CURLOPT_URL, t->url.c_str()) != CURLE_OK) {
    return fail("invalid URL " + quote(request.url));
  }
  curlApi().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as written, and redirects come back to the caller as responses.
  curlApi().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curlApi().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curlApi().easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);
  // The caller's headers go only to the server, never into a proxy's CONNECT request.
  curlApi().easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curlApi().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curlApi().easy_setopt(easy, CURLOPT_HEADERDATA, raw);
  curlApi().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curlApi().easy_setopt(easy, CURLOPT_WRITEDATA, raw);
  curlApi().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpenSocket);
  curlApi().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, raw);
  curlApi().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::onCloseSocket);
  // Closing gets the engine rather than the transfer, because curl can close a pooled connection
  // after its transfer is gone.
  curlApi().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

  // Connection settings of the transport.
  curlApi().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>(settings.connectTimeout.count()));
  curlApi().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curlApi().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepAlive.count()));
  curlApi().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepAlive.count()));
  curlApi().easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                        static_cast<long>(settings.idleConnectionLifetime.count()));
  curlApi().easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                        static_cast<long>(settings.expectContinueTimeout.count()));
  curlApi().easy_setopt(easy, CURLOPT_HTTP_VERSION,
                        settings.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curlApi().easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curlApi().easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // CURL_BLOB_NOCOPY points curl into settings.trustedRoots, which lives in the engine that every
  // transfer holds.
  if (settings.trustedRoots) {
    curl_blob blob{};
    blob.data = const_cast<char*>(settings.trustedRoots->data());
    blob.len = settings.trustedRoots->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curlApi().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curlApi().easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }

  // The proxy is chosen here; curl's own environment rules stay out.
  curlApi().easy_setopt(easy, CURLOPT_PROXY, t->proxy.c_str());
  // An empty no-proxy list keeps curl from applying the no_proxy environment variable.
  curlApi().easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!t->proxy.empty()) {
    // The proxy's CONNECT reply is kept out of onHeader, so the first head that is parsed is the
    // target's. Only https is tunnelled through the proxy.
    curlApi().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (target.scheme == "https") curlApi().easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }

  bool isHead = request.method == "HEAD";
  // gzip is asked for only when the caller set neither Accept-Encoding nor Range. curl's own
  // decoding is turned off, and CurlBody decodes instead.
  if (!isHead && !hasAcceptEncoding && !hasRange) {
    t->addedGzip = true;
    curlApi().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curlApi().easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  // Method and body.
  bool bodyExpected = request.hasBody() || request.method == "POST" || request.method == "PUT" ||
                      request.method == "PATCH";
  // A HEAD without a body uses NOBODY, so curl does not wait for body bytes.
  if (isHead && !request.hasBody()) {
    curlApi().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (bodyExpected) {
    // Every body goes through CURLOPT_POST, and CUSTOMREQUEST then renames the verb: a PUT goes
    // out as "PUT" with POST-style body handling.
    curlApi().easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.bodyStream) {
      t->pipe = request.bodyStream->pipe_;
      curlApi().easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
      curlApi().easy_setopt(easy, CURLOPT_READDATA, raw);
      // A length of -1 (unknown) makes curl send the body chunked over HTTP/1.1.
      curl_off_t size = request.bodyLength ? static_cast<curl_off_t>(*request.bodyLength) : -1;
      curlApi().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      std::weak_ptr<Transfer> weak = t;
      Strand s = strand;
      // The pipe's wake-up can come from any thread, so it posts to the strand and holds the
      // transfer only weakly.
      t->pipe->attach([weak, s] {
        asio::post(s, [weak] {
          if (auto self = weak.lock()) self->resumeSending();
        });
      });
    } else {
      t->fixedBody = request.body.value_or(std::string());
      curlApi().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(t->fixedBody.size()));
      curlApi().easy_setopt(easy, CURLOPT_POSTFIELDS, t->fixedBody.data());
    }
    if (request.method != "POST") {
      curlApi().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
  } else if (request.method == "GET") {
    curlApi().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Other verbs without a body, such as DELETE, go out as a custom request.
    curlApi().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }

  if (request.deadline) {
    // At least 1 ms: 0 would mean no limit at all.
    auto left = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             *request.deadline - std::chrono::steady_clock::now()));
    // 2.5 s left gives 2500 ms, and a deadline already passed gives 1 ms.
    curlApi().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  return t;
}

// ---- Transfer: one exchange ----

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (!t->headDone) {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->headerLine(line);
  }
  // A short count aborts the transfer, and with it the switched connection.
  return t->switchedUnasked ? 0 : len;
}

void Transfer::headerLine(std::string_view line) {
  // A status line starts a new head, so interim heads such as 100 Continue leave no headers
  // behind.
  if (line.starts_with("HTTP/")) {
    head.headers.clear();
    auto space = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives version "1.1", status 404 and reason "Not Found"; "HTTP/2
    // 200" gives version "2", status 200 and an empty reason.
    head.httpVersion = std::string(line.substr(5, space == std::string_view::npos ? 0 : space - 5));
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    auto codeEnd = rest.find(' ');
    std::string_view code = rest.substr(0, codeEnd);
    int status = 0;
    // Non-digits are skipped rather than refused: "2x0" reads as 20.
    for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
    head.status = status;
    head.reason =
        codeEnd == std::string_view::npos ? "" : std::string(trimSpace(rest.substr(codeEnd)));
    return;
  }
  if (line.empty()) {
    if (head.status == 101) {
      // Nothing here asks for an upgrade: what follows is not HTTP.
      switchedUnasked = true;
      return;
    }
    // Any other 1xx head is dropped at its blank line, and the next status line starts over.
    if (head.status >= 200) {
      headDone = true;
      headComplete();
    }
    return;
  }
  // A folded continuation line is joined to the previous value with a single space.
  if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
    std::string& value = head.headers.back().value;
    value.push_back(' ');
    value.append(trimSpace(line));
    return;
  }
  auto colon = line.find(':');
  // Lines without a colon are ignored.
  if (colon == std::string_view::npos) return;
  head.headers.push_back(Header{canonicalHeaderKey(trimSpace(line.substr(0, colon))),
                                std::string(trimSpace(line.substr(colon + 1)))});
}

void Transfer::headComplete() {
  char* effective = nullptr;
  // The URL curl actually used, with the request URL as a fallback.
  if (curlApi().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    head.url = effective;
  } else {
    head.url = url;
  }
  head.proxy = proxy;
  std::optional<ContentDecoder> decoder;
  std::optional<Error> codingError;
  // Content-Encoding is undone only when gzip was asked for here. That header and Content-Length
  // are removed, because the reader gets decoded bytes of a different length.
  if (addedGzip) {
    auto encoding = findHeader(head.headers, "Content-Encoding");
    if (encoding && !encoding->empty() && !equalFoldAscii(*encoding, "identity")) {
      decoder = ContentDecoder::forCoding(trimSpace(*encoding));
      // An unknown coding does not fail the head; the first body read reports it and cancels the
      // transfer.
      if (!decoder) codingError = Error("Unrecognized content encoding type " + quote(*encoding));
      std::erase_if(head.headers, [](const Header& h) {
        return equalFoldAscii(h.name, "Content-Encoding") ||
               equalFoldAscii(h.name, "Content-Length");
      });
    }
  }
  // The CurlBody holds this transfer, so the response keeps the exchange alive until its body is
  // dropped.
  headWaiter.complete(HttpResponse(
      std::make_shared<CurlBody>(shared_from_this(), std::move(decoder), std::move(codingError)),
      head));
}

std::size_t Transfer::onWrite(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (len == 0) return 0;
  // At or above the bound, curl is paused. curl keeps the refused bytes and delivers them again on
  // resume, so nothing is lost. buffered can exceed the bound by one write: 200 KiB plus 64 KiB is
  // 264 KiB.
  if (t->buffered >= kMaxBufferedBody) {
    t->recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A reader that is already waiting takes the bytes directly, without going through the queue.
  if (t->chunkWaiter.pending()) {
    t->chunkWaiter.complete(std::string(data, len));
  } else {
    t->chunks.emplace_back(data, len);
    t->buffered += len;
  }
  return len;
}

std::size_t Transfer::onRead(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t got = t->pipe->read(data, size * n);
  // CURL_READFUNC_PAUSE marks the send side as paused until the pipe's attach callback calls
  // resumeSending.
  if (got == CURL_READFUNC_PAUSE) t->sendPaused = true;
  return got;
}

void Transfer::resumeSending() {
  if (!inMulti || !sendPaused) return;
  sendPaused = false;
  curlApi().easy_pause(easy, pauseMask());
}

void Transfer::resumeReceiving() {
  // Receiving stays paused until the reader drains buffered below the bound.
  if (!inMulti || !recvPaused || buffered >= kMaxBufferedBody) return;
  recvPaused = false;
  curlApi().easy_pause(easy, pauseMask());
}

Error Transfer::errorFor(CURLcode rc) {
  std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer.data())
                                              : std::string(curlApi().easy_strerror(rc));
  // The message keeps its error kind for callers to match on, and gains curl's detail.
  auto tagged = [&](const Error& kind) { return Error(kind.message() + ": " + detail, kind); };
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return tagged(errClientTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return tagged(errHostNotFound);
    case CURLE_COULDNT_CONNECT: {
      // A dial the guard refused shows up as a connect failure, and is reported as the refusal.
      if (guardError) return *guardError;
      long osErrno = 0;
      curlApi().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (std::error_code(static_cast<int>(osErrno), std::system_category()) ==
          std::errc::connection_refused) {
        return tagged(errConnectionRefused);
      }
      return Error(detail);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      return tagged(errTLSFailure);
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      // A failure of the body pipe explains an aborted read better than curl's own text.
      if (pipe) {
        if (auto why = pipe->failure()) return wrap("request body", *why);
      }
      return Error(detail);
    default:
      return Error(detail);
  }
}

void Transfer::finish(CURLcode rc) {
  // Returns at once if abort or discard has already finished the transfer.
  if (finished) return;
  if (inMulti) {
    curlApi().multi_remove_handle(engine->multi, easy);
    inMulti = false;
  }
  finished = true;
  // An unasked 101 takes precedence over curl's result code, and a clean end without any head is
  // still a failure.
  if (switchedUnasked) {
    failure = Error(
        errUnexpectedSwitch.message() + ": the upstream answered 101 Switching Protocols unasked",
        errUnexpectedSwitch);
  } else if (rc != CURLE_OK) {
    failure = errorFor(rc);
  } else if (!headDone) {
    failure = Error("malformed HTTP response: no response head");
  }
  // The head waiter learns of a failure only if no head was delivered; after headComplete,
  // failures reach the reader through chunkWaiter or the next read.
  if (!headDone) headWaiter.complete(fail(*failure));
  // A reader still waiting is completed now, with the failure or an empty chunk marking the end of
  // the body.
  if (chunkWaiter.pending()) {
    if (failure) {
      chunkWaiter.complete(fail(*failure));
    } else {
      chunkWaiter.complete(std::string());
    }
  }
  // The body pipe is closed even on success, so a writer still sending learns the exchange is
  // over.
  closePipe(failure ? *failure : errRequestBodyClosed);
  engine->active.erase(this);  // may drop the last reference to this object
}

// Ends the transfer early with `why`: curl lets go of it, buffered body bytes are dropped, and
// both waiters, the pipe and active are settled.
void Transfer::abort(const Error& why) {
  if (finished) return;
  if (inMulti) {
    curlApi().multi_remove_handle(engine->multi, easy);
    inMulti = false;
  }
  finished = true;
  failure = why;
  // Dropping buffered body makes the next read report `why` rather than leftover bytes.
  chunks.clear();
  buffered = 0;
  headWaiter.complete(fail(why));
  chunkWaiter.complete(fail(why));
  closePipe(why);
  engine->active.erase(this);  // may drop the last reference to this object
}

// Unlike abort, this leaves active alone; teardown has already moved that map aside.
void Transfer::discard() {
  if (inMulti) {
    curlApi().multi_remove_handle(engine->multi, easy);
    inMulti = false;
  }
  finished = true;
  chunks.clear();
  buffered = 0;
  headWaiter.discard();
  chunkWaiter.discard();
  closePipe(errClientCancelled);
}

namespace {

// Hooks the awaiting coroutine's cancellation slot, if it has one. Cancelling posts an abort to
// the strand, and the weak hold leaves a transfer that has already been released alone.
template <typename Handler>
void abortOnCancel(Handler& handler, const std::shared_ptr<Transfer>& t) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign(
      [weak = std::weak_ptr<Transfer>(t), strand = t->engine->strand](asio::cancellation_type) {
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->abort(errClientCancelled);
        });
      });
}

}  // namespace

}  // namespace detail

// ---- public faces ----

RequestBodyStream::RequestBodyStream() : pipe_(std::make_shared<detail::BodyPipe>()) {}

asio::awaitable<Status> RequestBodyStream::write(std::string chunk) {
  // The initiation is a named object: g++ 12 destroys the captures of a
  // lambda written inside a co_await expression twice.
  auto initiation = [pipe = pipe_](auto handler, std::string c) {
    // The handler receives the pipe's Status for this chunk.
    pipe->write(std::move(c), std::move(handler));
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      std::move(initiation), asio::use_awaitable, std::move(chunk));
  co_return result;
}

void RequestBodyStream::finish() {
  // The pipe is told the body is complete.
  pipe_->finish();
}

void RequestBodyStream::fail(Error why) {
  // The pipe takes `why` as the reason the request body failed.
  pipe_->fail(std::move(why));
}

HttpClient::HttpClient(asio::io_context& io, TransportSettings settings)
    : engine_(std::make_shared<detail::Engine>(io, std::move(settings))),
      plain_(std::make_unique<detail::PlainEngine>(engine_->settings)) {}

HttpClient::~HttpClient() = default;

const TransportSettings& HttpClient::settings() const {
  return engine_->settings;
}

namespace {

// Lets send, which is not a coroutine, return an awaitable that has already failed.
asio::awaitable<Result<HttpResponse>> failedSend(std::unexpected<Error> why) {
  co_return std::move(why);
}

}  // namespace

// Checks the request at once and hands it to an engine, whose coroutine is
// awaited in place of this call's.
asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  // All checks run when send is called, before anything is awaited.
  if (!isToken(request.method)) return failedSend(fail("invalid method " + quote(request.method)));
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) return failedSend(fail("invalid header field name " + quote(h.name)));
    if (!isValidHeaderValue(h.value)) {
      return failedSend(fail("invalid header field value for " + quote(h.name)));
    }
  }
  auto target = splitUrl(request.url);
  if (!target) return failedSend(fail(target.error()));
  if (target->scheme != "http" && target->scheme != "https") {
    return failedSend(fail("unsupported protocol scheme " + quote(target->scheme)));
  }
  if (target->host.empty()) return failedSend(fail("no host in request URL " + quote(request.url)));
  // An empty choice from the proxy settings means the request connects directly.
  auto chosen = engine_->settings.proxies.proxyFor(request.url);
  if (!chosen) return failedSend(fail(chosen.error()));
  std::string proxy = chosen->value_or(std::string());
  if (request.deadline && *request.deadline <= std::chrono::steady_clock::now()) {
    return failedSend(fail(
        Error(errClientTimeout.message() + ": deadline passed before sending", errClientTimeout)));
  }

  // The sockets curl opens go to the proxy, so the dial guard only sees the target through
  // checkProxiedTarget, awaited first.
  if (!proxy.empty() && engine_->settings.dialGuard) {
    return sendProxiedChecked(std::move(request), std::move(*target), std::move(proxy));
  }
  return sendOn(std::move(request), std::move(*target), std::move(proxy));
}

asio::awaitable<Result<HttpResponse>> HttpClient::sendOn(HttpRequest request, UrlParts target,
                                                         std::string proxy) {
  // The built-in HTTP/1 engine takes requests it declares it can carry; everything else goes
  // through curl.
  if (engine_->settings.builtinHttp1 && detail::PlainEngine::carries(target, proxy)) {
    return plain_->send(std::move(request), std::move(target), std::move(proxy));
  }
  return sendThroughCurl(std::move(request), std::move(target), std::move(proxy));
}

asio::awaitable<Result<HttpResponse>> HttpClient::sendProxiedChecked(HttpRequest request,
                                                                     UrlParts target,
                                                                     std::string proxy) {
  if (Status allowed = co_await checkProxiedTarget(engine_->settings.dialGuard, target); !allowed) {
    co_return fail(allowed.error());
  }
  co_return co_await sendOn(std::move(request), std::move(target), std::move(proxy));
}

asio::awaitable<Result<HttpResponse>> HttpClient::sendThroughCurl(HttpRequest request,
                                                                  UrlParts target,
                                                                  std::string proxy) {
  // prepare runs before the transfer is shared with the strand, so no other thread touches it yet.
  auto prepared = engine_->prepare(std::move(request), target, std::move(proxy));
  if (!prepared) co_return fail(prepared.error());
  std::shared_ptr<detail::Transfer> t = std::move(*prepared);
  // Cancellation is hooked first. The waiter is set on the strand before start, so even an
  // immediate failure in start reaches this coroutine.
  auto initiation = [t](auto handler) {
    detail::abortOnCancel(handler, t);
    asio::post(t->engine->strand, [t, h = std::move(handler)]() mutable {
      t->headWaiter.set(std::move(h));
      t->engine->start(t);
    });
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(
          std::move(initiation), asio::use_awaitable);
  co_return result;
}

namespace detail {

// Moving t_ out makes later reads fail with errClientCancelled and a second cancel do nothing; the
// abort itself runs on the strand.
void CurlBody::cancel() {
  if (!t_) return;
  auto strand = t_->engine->strand;
  asio::post(strand, [t = std::move(t_)] { t->abort(errClientCancelled); });
}

asio::awaitable<Result<std::string>> CurlBody::read() {
  // Without decoding, raw chunks pass straight through.
  if (!decoder_ && !codingError_) co_return co_await readRaw();
  if (codingError_) {
    cancel();
    co_return fail(*codingError_);
  }
  for (;;) {
    // Decoded output is handed out in pieces of at most kDecodedPiece before more raw bytes are
    // read. An empty piece means the decoder needs more input.
    if (decoder_->more()) {
      Result<std::string> decoded = decoder_->take(kDecodedPiece);
      if (!decoded || !decoded->empty()) {
        if (!decoded) cancel();
        co_return decoded;
      }
      continue;
    }
    Result<std::string> raw = co_await readRaw();
    if (!raw) co_return raw;
    if (raw->empty()) {
      // At the end of the raw body, finish checks that the coded stream is complete, so a gzip
      // stream cut short becomes an error.
      if (Status whole = decoder_->finish(); !whole) co_return fail(whole.error());
      co_return std::string();
    }
    decoder_->feed(*raw);
  }
}

asio::awaitable<Result<std::string>> CurlBody::readRaw() {
  if (!t_) co_return fail(errClientCancelled);
  // This copy keeps the transfer alive across the await even if cancel moves t_ out meanwhile.
  auto t = t_;
  auto initiation = [t](auto handler) {
    abortOnCancel(handler, t);
    asio::post(t->engine->strand, [t, h = std::move(handler)]() mutable { t->read(std::move(h)); });
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
          std::move(initiation), asio::use_awaitable);
  co_return result;
}

}  // namespace detail

HttpResponse::HttpResponse(std::shared_ptr<detail::ResponseBody> body, ResponseHead head)
    : body_(std::move(body)), head_(std::move(head)) {}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

// Cancels the body this response already holds before taking over the other one.
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    body_ = std::move(other.body_);
    head_ = std::move(other.head_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  cancel();
}

// Cancels the body and lets go of it; every read afterwards fails with errClientCancelled.
void HttpResponse::cancel() {
  if (!body_) return;
  body_->cancel();
  body_.reset();
}

asio::awaitable<Result<std::string>> HttpResponse::read() {
  if (!body_) co_return fail(errClientCancelled);
  // This copy keeps the body alive if cancel resets body_ during the await.
  auto body = body_;
  co_return co_await body->read();
}

bool HttpResponse::bodyComplete() const {
  return body_ && body_->complete();
}

bool HttpResponse::moreAtHand() const {
  return body_ && body_->moreAtHand();
}

asio::awaitable<Status> HttpResponse::readInto(std::string& out) {
  if (!body_) co_return fail(errClientCancelled);
  auto body = body_;
  co_return co_await body->readInto(out);
}

std::optional<Status> HttpResponse::tryReadInto(std::string& out) {
  if (!body_) return fail(errClientCancelled);
  return body_->tryReadInto(out);
}

asio::awaitable<Result<std::string>> HttpResponse::readAll(std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await read();
    if (!chunk) co_return fail(chunk.error());
    // An empty chunk marks the end of the body.
    if (chunk->empty()) co_return body;
    // Written as limit - body.size() so the check cannot overflow. With limit 1000 and 900 bytes
    // held, a 200-byte chunk exceeds the 100 bytes left.
    if (chunk->size() > limit - body.size()) {
      cancel();
      co_return fail(
          Error(fmt::format("{} (limit {} bytes)", errResponseBodyTooLarge.message(), limit),
                errResponseBodyTooLarge));
    }
    body += *chunk;
  }
}

}  // namespace tessaline::net
