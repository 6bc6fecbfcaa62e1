#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "http/header.hpp"

namespace tessaline::net {

namespace detail {
class ResponseBody;
}

struct ResponseHead {
  int status = 0;
  std::string reason;       // "OK"; empty over HTTP/2
  std::string httpVersion;  // "1.1", "2"
  HeaderList headers;       // in arrival order, names in canonical form
  std::string url;          // the URL that answered
  std::string proxy;        // the proxy the request went through; empty when direct
};

class HttpResponse {
 public:
  // Made by the engines.
  HttpResponse(std::shared_ptr<detail::ResponseBody> body, ResponseHead head);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // aborts the transfer when the body was not read to its end

  const ResponseHead& head() const { return head_; }
  int status() const { return head_.status; }
  const HeaderList& headers() const { return head_.headers; }

  // The next chunk of the body; an empty chunk at its end. Data is taken from
  // the connection only as chunks are read, so memory stays bounded.
  boost::asio::awaitable<Result<std::string>> read();
  // The same into `out`, reusing its storage where the engine can: for
  // copying a body through one buffer.
  boost::asio::awaitable<Status> readInto(std::string& out);
  // The same without suspending, when the next chunk (or the end) is already
  // there; nullopt when readInto has to wait for it.
  std::optional<Status> tryReadInto(std::string& out);
  // True once every byte of the body has been read: the next read returns
  // the empty end at once.
  bool bodyComplete() const;
  // True when more of the body is likely there already, so that a read now
  // would not wait: a hint for gathering it into one write.
  bool moreAtHand() const;
  // The rest of the body; fails with errResponseBodyTooLarge beyond `limit`.
  boost::asio::awaitable<Result<std::string>> readAll(std::size_t limit);
  // Aborts the transfer; a pending or later read fails with errClientCancelled.
  void cancel();

 private:
  std::shared_ptr<detail::ResponseBody> body_;
  ResponseHead head_;
};

}  // namespace tessaline::net
