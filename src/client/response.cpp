/*
 * Wraps an engine's shared ResponseBody together with the head. Every read goes to that body until
 * cancel, move-assignment or destruction aborts and drops it; after that, reads fail with
 * errClientCancelled, and readAll simply loops over read.
 */
#include "client/response.hpp"

#include <fmt/format.h>

#include "client/client_errors.hpp"
#include "client/response_body.hpp"

namespace tessaline::net {

namespace asio = boost::asio;

HttpResponse::HttpResponse(std::shared_ptr<detail::ResponseBody> body, ResponseHead head)
    : body_(std::move(body)), head_(std::move(head)) {}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    // The body held until now is aborted before the other's is taken, so its transfer is not left
    // running unowned.
    cancel();
    body_ = std::move(other.body_);
    head_ = std::move(other.head_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  cancel();
}

void HttpResponse::cancel() {
  if (!body_) return;
  body_->cancel();
  body_.reset();
}

asio::awaitable<Result<std::string>> HttpResponse::read() {
  if (!body_) co_return fail(errClientCancelled);
  // The local copy keeps the body alive across the suspension even if cancel or a move resets
  // body_ meanwhile.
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
    if (chunk->empty()) co_return body;
    // Subtracting avoids overflow, as body.size() never exceeds limit here: limit 10, 6 bytes held
    // and a 5-byte chunk give 5 > 4, which fails.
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
