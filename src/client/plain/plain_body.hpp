#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "client/plain/plain_call.hpp"
#include "client/response_body.hpp"
#include "http/header.hpp"

namespace tessaline::net::detail {

// The body of an HTTP/1.1 response, taken from the call's connection as it
// is read: by its length, in chunks, or up to the connection's end, and
// decoded when the client asked for gzip.
class PlainBody final : public ResponseBody {
 public:
  explicit PlainBody(std::shared_ptr<PlainCall> x) : x_(std::move(x)) {}
  ~PlainBody() override { cancel(); }

  boost::asio::awaitable<Result<std::string>> read() override;
  boost::asio::awaitable<Status> readInto(std::string& out) override;
  std::optional<Status> tryReadInto(std::string& out) override;
  bool complete() const override;
  bool moreAtHand() const override;
  void cancel() override;

 private:
  std::shared_ptr<PlainCall> x_;
};

// For an answer to a request that asked for gzip: the decoder its
// Content-Encoding names, with the fields that describe the coded body taken
// out of `headers`, since the body is handed out decoded. A coding the
// client does not know ends the call.
void undoContentCoding(PlainCall& x, HeaderList& headers);

}  // namespace tessaline::net::detail
