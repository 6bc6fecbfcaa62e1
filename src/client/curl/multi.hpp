#pragma once

// libcurl's multi interface driven from an Asio strand: the engine, its
// transfers and the bodies they deliver. Only the curl engine's sources
// include this.

#include <curl/curl.h>

#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "client/body_pipe.hpp"
#include "client/content_decoder.hpp"
#include "client/curl/curl_api.hpp"
#include "client/request.hpp"
#include "client/response.hpp"
#include "client/response_body.hpp"
#include "client/transport_settings.hpp"

namespace tessaline::net::detail {

namespace asio = boost::asio;

// Body bytes held per response before curl is asked to stop reading.
inline constexpr std::size_t kMaxBufferedBody = 256 * 1024;
inline constexpr long kReceiveBufferBytes = 64 * 1024;
// The most a decoded piece of a compressed body holds.
inline constexpr std::size_t kDecodedPiece = 32 * 1024;

using Strand = asio::strand<asio::io_context::executor_type>;

// A socket curl watches. Sockets curl opens for connections are created (and
// closed) here; others it hands over, such as the resolver's wake-up pipe, are
// borrowed and released when curl stops watching them.
struct SocketState {
  explicit SocketState(const Strand& strand) : sock(strand) {}
  asio::ip::tcp::socket sock;
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool owned = false;
  bool dead = false;
  int wanted = 0;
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
  static inline asio::execution_context::id id;

  explicit EngineRegistry(asio::execution_context& context) : service(context) {}

  void add(Engine* e);
  void remove(Engine* e);

 private:
  void shutdown() override;

  std::mutex mu_;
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

  Strand strand;
  TransportSettings settings;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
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
  explicit Transfer(std::shared_ptr<Engine> e) : engine(std::move(e)) {}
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
    if (!chunks.empty()) {
      // What is buffered goes in one piece (up to the buffering bound): one
      // hop to the reader for many of curl's writes.
      std::string chunk = std::move(chunks.front());
      chunks.pop_front();
      buffered -= chunk.size();
      while (!chunks.empty() && chunk.size() + chunks.front().size() <= kMaxBufferedBody) {
        chunk += chunks.front();
        buffered -= chunks.front().size();
        chunks.pop_front();
      }
      Waiter<Result<std::string>> w;
      w.set(std::forward<Handler>(handler));
      w.complete(std::move(chunk));
      resumeReceiving();
      return;
    }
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
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  std::string method;
  std::string url;
  std::string fixedBody;
  std::string proxy;
  std::string trustedRoots;  // kept alive for curl's blob options
  std::shared_ptr<BodyPipe> pipe;
  bool addedGzip = false;

  ResponseHead head;
  bool headDone = false;
  bool switchedUnasked = false;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool recvPaused = false;
  bool sendPaused = false;
  bool inMulti = false;
  bool finished = false;
  std::optional<Error> failure;
  std::optional<Error> guardError;
  Waiter<Result<HttpResponse>> headWaiter;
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
  ~CurlBody() override { cancel(); }
  asio::awaitable<Result<std::string>> read() override;
  void cancel() override;

 private:
  asio::awaitable<Result<std::string>> readRaw();

  std::shared_ptr<Transfer> t_;
  std::optional<ContentDecoder> decoder_;
  std::optional<Error> codingError_;
};

// Aborts the transfer when the awaiting operation is cancelled.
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

}  // namespace tessaline::net::detail
