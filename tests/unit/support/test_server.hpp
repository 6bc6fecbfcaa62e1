#pragma once

// A small blocking HTTP/1.1 server on a loopback port for client tests. Each
// connection gets its own thread; the handler answers each parsed request by
// writing raw bytes to the socket.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tessaline::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalFoldAscii(n, name)) return v;
    }
    return std::nullopt;
  }
  bool has(std::string_view name) const { return header(name).has_value(); }
};

class TestServer {
 public:
  // Returns false to close the connection after answering.
  using Handler = std::function<bool(tcp::socket&, const RawRequest&)>;

  // With a greeting, every connection gets those bytes at once and is closed,
  // whatever it sends.
  explicit TestServer(Handler handler, std::string greeting = {})
      : handler_(std::move(handler)),
        greeting_(std::move(greeting)),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    for (auto& t : connThreads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<RawRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  // Sleeps up to `d`; returns early (false) when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
  }

  // Blocks until the peer closes the connection (or the server stops).
  static void waitForClose(tcp::socket& s) {
    char data[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(data), ec);
  }

  static void send(tcp::socket& s, std::string_view data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      ++connections_;
      openFds_.push_back(sock.native_handle());
      connThreads_.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(sock))] { serve(*s); });
    }
  }

  void serve(tcp::socket& sock) {
    std::string buffer;
    if (!greeting_.empty()) send(sock, greeting_);
    for (; greeting_.empty();) {
      auto req = readRequest(sock, buffer);
      if (!req) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      if (!handler_(sock, *req)) break;
    }
    std::lock_guard lock(mu_);
    std::erase(openFds_, sock.native_handle());
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  static bool fill(tcp::socket& sock, std::string& buffer) {
    char data[16384];
    boost::system::error_code ec;
    std::size_t n = sock.read_some(asio::buffer(data), ec);
    if (ec || n == 0) return false;
    buffer.append(data, n);
    return true;
  }

  static std::optional<std::string> readLine(tcp::socket& sock, std::string& buffer) {
    for (;;) {
      auto end = buffer.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return line;
      }
      if (!fill(sock, buffer)) return std::nullopt;
    }
  }

  static bool readBytes(tcp::socket& sock, std::string& buffer, std::size_t n, std::string& out) {
    while (buffer.size() < n) {
      if (!fill(sock, buffer)) return false;
    }
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  }

  static std::optional<RawRequest> readRequest(tcp::socket& sock, std::string& buffer) {
    auto first = readLine(sock, buffer);
    if (!first) return std::nullopt;
    RawRequest req;
    auto sp1 = first->find(' ');
    auto sp2 = first->rfind(' ');
    req.method = first->substr(0, sp1);
    req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    for (;;) {
      auto line = readLine(sock, buffer);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      req.headers.emplace_back(line->substr(0, colon),
                               std::string(trimSpace(std::string_view(*line).substr(colon + 1))));
    }
    if (req.method == "CONNECT") return req;
    if (auto te = req.header("Transfer-Encoding"); te && equalFoldAscii(*te, "chunked")) {
      for (;;) {
        auto sizeLine = readLine(sock, buffer);
        if (!sizeLine) return std::nullopt;
        std::size_t size = std::stoul(*sizeLine, nullptr, 16);
        if (size == 0) {
          while (true) {
            auto trailer = readLine(sock, buffer);
            if (!trailer) return std::nullopt;
            if (trailer->empty()) break;
          }
          break;
        }
        if (!readBytes(sock, buffer, size + 2, req.body)) return std::nullopt;
        req.body.resize(req.body.size() - 2);
      }
    } else if (auto cl = req.header("Content-Length")) {
      if (!readBytes(sock, buffer, std::stoul(*cl), req.body)) return std::nullopt;
    }
    return req;
  }

  Handler handler_;
  std::string greeting_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<int> openFds_;
  std::vector<std::thread> connThreads_;
  std::vector<RawRequest> requests_;
  std::atomic<int> connections_{0};
};

// "HTTP/1.1 <status>" with the headers, a Content-Length and the body.
inline std::string response(int status, std::string_view reason,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace tessaline::net::testing
