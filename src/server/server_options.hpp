#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace tessaline::net {

struct ServerOptions {
  // "host:port": an empty host listens on every interface; an IPv6 host must
  // be written in brackets ("[::1]:8080").
  std::string address;
  // 0 (or less) disables a time-out. Read-header runs from the first byte of a
  // request (from the accept for the first one); read covers the whole
  // request; write runs from the end of the header read to the end of the
  // response; idle is the wait for the next request on a kept-alive
  // connection (0 means the read time-out).
  std::chrono::seconds readHeaderTimeout{0};
  std::chrono::seconds readTimeout{0};
  std::chrono::seconds writeTimeout{0};
  std::chrono::seconds idleTimeout{0};
  // Largest request header block; a larger one is answered 431 and the
  // connection closed. 0 means 1 MiB.
  std::size_t maxHeaderBytes = 0;
  // When set, the server speaks TLS: called once per accepted connection, it
  // gives the context for that connection's handshake (a per-handshake
  // certificate callback set on the context picks the certificate).
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tlsContext{};
  // The server's own error reports (failed handshakes, accept retries,
  // handler failures). Unset: standard error.
  std::function<void(std::string_view)> errorLog{};
  // An unexpected failure (an exception) that ended one connection, with the
  // peer's address and the failure's text; the server goes on serving.
  // Unset: errorLog.
  std::function<void(std::string_view remoteAddr, std::string_view what)> failureLog{};
};

}  // namespace tessaline::net
