// The time per answer from an upstream held back by the receive window: one
// that sends the rest of each answer only once its first piece is
// acknowledged. The built-in engine acknowledges a piece as soon as it has
// read it; left to the kernel, on a connection in request-and-answer rhythm,
// that acknowledgement waits for the delayed-ack timer, 40 ms or more, on
// every answer. Well under a millisecond per answer is the quick
// acknowledgement at work; tens of milliseconds is the timer.
//
//   build/bench/body_ack_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/http_client.hpp"

namespace tessaline::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Waits until the peer has acknowledged everything sent on `s`; false when
// the socket fails or the wait outlasts `limit`.
bool acknowledged(tcp::socket& s, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    if (info.tcpi_unacked == 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

// One keep-alive connection at a time on a loopback port: each request
// (without a body) gets a piece of the body, then, once that is
// acknowledged, the rest.
class HeldBackUpstream {
 public:
  explicit HeldBackUpstream(bool chunked)
      : chunked_(chunked), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldBackUpstream() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (auto fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  static std::string body() { return kPiece + kRest; }

 private:
  inline static const std::string kPiece = std::string(2000, 'p');
  inline static const std::string kRest = std::string(6000, 'r');

  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      (void)s.set_option(tcp::no_delay(true), ec);
      connection_ = s.native_handle();
      asio::streambuf in;
      while (!stopping_) {
        const std::size_t head = asio::read_until(s, in, "\r\n\r\n", ec);
        if (ec) break;
        in.consume(head);
        const std::string first =
            chunked_
                ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + kPiece + "\r\n"
                : "HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n" + kPiece;
        const std::string rest = chunked_ ? "1770\r\n" + kRest + "\r\n0\r\n\r\n" : kRest;
        if (!asio::write(s, asio::buffer(first), ec) ||
            !acknowledged(s, std::chrono::seconds(10)) || !asio::write(s, asio::buffer(rest), ec)) {
          break;
        }
      }
      connection_ = -1;
    }
  }

  const bool chunked_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

void BM_HeldBackAnswer(benchmark::State& state) {
  HeldBackUpstream upstream(state.range(0) != 0);
  asio::io_context io;
  auto client = std::make_unique<HttpClient>(io, TransportSettings{});
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  auto answer = [&]() -> asio::awaitable<bool> {
    HttpRequest req;
    req.url = upstream.url();
    auto resp = co_await client->send(req);
    if (!resp) co_return false;
    auto body = co_await resp->readAll(1 << 20);
    co_return body&&* body == HeldBackUpstream::body();
  };
  for (auto _ : state) {
    if (!asio::co_spawn(io, answer(), asio::use_future).get()) {
      state.SkipWithError("an answer failed");
      break;
    }
  }
  // The client goes while its loop stands still, as its contract asks.
  work.reset();
  io.stop();
  loop.join();
  io.restart();
  io.poll();
  client.reset();
  io.restart();
  io.poll();
  state.SetLabel(state.range(0) != 0 ? "chunked" : "with a length");
}
BENCHMARK(BM_HeldBackAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaline::net

BENCHMARK_MAIN();
