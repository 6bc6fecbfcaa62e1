#pragma once

// A raw HTTP/1.1 client for server tests: writes bytes as given and reads
// responses with bounded waits, so a misbehaving server fails a test instead
// of hanging it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tessaline::net::testing {

struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalFoldAscii(n, name)) return v;
    }
    return std::nullopt;
  }
};

class TestClient {
 public:
  using Clock = std::chrono::steady_clock;

  bool connect(std::uint16_t port, std::string_view host = "127.0.0.1") {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address(host), port}, ec);
    return !ec;
  }

  void send(std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(data), ec);
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // One response; `headRequest` says the body is absent whatever the head says.
  std::optional<Response> read(std::chrono::milliseconds timeout = std::chrono::seconds(3),
                               bool headRequest = false) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response r;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(line.substr(colon + 1))));
    }
    if (headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304) {
      return r;
    }
    if (auto te = r.header("Transfer-Encoding"); te && equalFoldAscii(*te, "chunked")) {
      for (;;) {
        std::size_t le;
        while ((le = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        const std::size_t size = std::stoul(buffer_.substr(0, le), nullptr, 16);
        while (buffer_.size() < le + 2 + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body.append(buffer_, le + 2, size);
        buffer_.erase(0, le + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (auto cl = r.header("Content-Length")) {
      const std::size_t size = std::stoul(*cl);
      while (buffer_.size() < size) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
      return r;
    }
    while (fill(deadline)) {
    }
    if (!closed_) return std::nullopt;
    r.body = std::move(buffer_);
    buffer_.clear();
    return r;
  }

  // Reads raw bytes until `marker` has arrived; everything up to and
  // including it is consumed and returned.
  std::optional<std::string> readUntil(
      std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::size_t pos;
    while ((pos = buffer_.find(marker)) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = buffer_.substr(0, pos + marker.size());
    buffer_.erase(0, pos + marker.size());
    return out;
  }

  // True when the server closes the connection within `timeout` (bytes that
  // arrive meanwhile are kept).
  bool closedWithin(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!closed_) {
      if (!fill(deadline) && !closed_) return false;
    }
    return true;
  }

  const std::string& pending() const { return buffer_; }

 private:
  // Reads once; false on time-out or end of stream.
  bool fill(Clock::time_point deadline) {
    if (closed_) return false;
    char chunk[8192];
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    socket_.async_read_some(boost::asio::buffer(chunk),
                            [&](boost::system::error_code ec, std::size_t n) {
                              done = true;
                              result = ec;
                              got = n;
                            });
    ioc_.restart();
    ioc_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      if (!result) {
        buffer_.append(chunk, got);
        return true;
      }
      if (result != boost::asio::error::operation_aborted) closed_ = true;
      return false;
    }
    if (result) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, got);
    return true;
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace tessaline::net::testing
