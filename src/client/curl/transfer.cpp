/*
 * Holds one request's state on the engine's strand, fed by libcurl's callbacks. onHeader builds
 * the response head and headComplete hands an HttpResponse to headWaiter. onWrite passes body
 * pieces to a waiting reader or buffers them, and onRead pulls the request body from a pipe.
 * Buffering stops at kMaxBufferedBody and sending stops when the pipe has nothing; resumeReceiving
 * and resumeSending lift those pauses. A transfer ends through finish, abort or discard, and each
 * removes the easy handle, settles the waiters and closes the pipe. CurlBody reads pieces through
 * chunkWaiter and decodes them when gzip was requested.
 */
#include "client/curl/multi.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "client/client_errors.hpp"

namespace tessaline::net::detail {

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  // Lines after the final head, such as trailers, are ignored.
  if (!t->headDone) {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->headerLine(line);
  }
  // A short count aborts the transfer, and with it the switched connection.
  return t->switchedUnasked ? 0 : len;
}

void Transfer::headerLine(std::string_view line) {
  // A status line starts a new head, so headers of a 1xx interim response do not carry over. For
  // example, "HTTP/1.1 200 OK" gives version "1.1", status 200 and reason "OK"; non-digits in the
  // code are skipped.
  if (line.starts_with("HTTP/")) {
    head.headers.clear();
    auto space = line.find(' ');
    head.httpVersion = std::string(line.substr(5, space == std::string_view::npos ? 0 : space - 5));
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    auto codeEnd = rest.find(' ');
    std::string_view code = rest.substr(0, codeEnd);
    int status = 0;
    for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
    head.status = status;
    head.reason =
        codeEnd == std::string_view::npos ? "" : std::string(trimSpace(rest.substr(codeEnd)));
    return;
  }
  if (line.empty()) {
    // An unrequested 101 turns the connection into another protocol. Flagging it makes onHeader
    // abort, and finish then reports errUnexpectedSwitch.
    if (head.status == 101) {
      // Nothing here asks for an upgrade: what follows is not HTTP.
      switchedUnasked = true;
      return;
    }
    // A blank line after a 1xx head, such as 100 Continue, is skipped while the final head is
    // awaited.
    if (head.status >= 200) {
      headDone = true;
      headComplete();
    }
    return;
  }
  // A folded continuation line extends the previous value after a single space.
  if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
    std::string& value = head.headers.back().value;
    value.push_back(' ');
    value.append(trimSpace(line));
    return;
  }
  auto colon = line.find(':');
  // A line without a colon is dropped.
  if (colon == std::string_view::npos) return;
  head.headers.push_back(Header{canonicalHeaderKey(trimSpace(line.substr(0, colon))),
                                std::string(trimSpace(line.substr(colon + 1)))});
}

void Transfer::headComplete() {
  char* effective = nullptr;
  // curl's effective URL is preferred, with the request URL as a fallback.
  if (curlApi().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    head.url = effective;
  } else {
    head.url = url;
  }
  head.proxy = proxy;
  std::optional<ContentDecoder> decoder;
  std::optional<Error> codingError;
  // Decoding happens here only for gzip added by this client, because curl's own content decoding
  // is turned off.
  if (addedGzip) {
    auto encoding = findHeader(head.headers, "Content-Encoding");
    // An absent, empty or "identity" encoding leaves the body as sent.
    if (encoding && !encoding->empty() && !equalFoldAscii(*encoding, "identity")) {
      decoder = ContentDecoder::forCoding(trimSpace(*encoding));
      // An unknown coding still delivers the head; the first body read fails with this error.
      if (!decoder) codingError = Error("Unrecognized content encoding type " + quote(*encoding));
      // Both fields describe the encoded bytes, not the decoded body.
      std::erase_if(head.headers, [](const Header& h) {
        return equalFoldAscii(h.name, "Content-Encoding") ||
               equalFoldAscii(h.name, "Content-Length");
      });
    }
  }
  headWaiter.complete(HttpResponse(
      std::make_shared<CurlBody>(shared_from_this(), std::move(decoder), std::move(codingError)),
      head));
}

std::size_t Transfer::onWrite(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  // A zero length is answered with 0.
  if (len == 0) return 0;
  // While the buffer is at its limit, curl is paused and delivers this data again once unpaused.
  if (t->buffered >= kMaxBufferedBody) {
    t->recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A waiting reader gets the piece directly, and it does not count toward buffered.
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
  // The pause is recorded so that resumeSending knows to lift it.
  if (got == CURL_READFUNC_PAUSE) t->sendPaused = true;
  return got;
}

void Transfer::resumeSending() {
  // Called through the pipe's attach callback, posted to the strand.
  if (!inMulti || !sendPaused) return;
  sendPaused = false;
  curlApi().easy_pause(easy, pauseMask());
}

void Transfer::resumeReceiving() {
  // Stays paused while the buffer is still at its limit.
  if (!inMulti || !recvPaused || buffered >= kMaxBufferedBody) return;
  recvPaused = false;
  curlApi().easy_pause(easy, pauseMask());
}

Error Transfer::errorFor(CURLcode rc) {
  // curl's error buffer is more specific than its generic text for the code.
  std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer.data())
                                              : std::string(curlApi().easy_strerror(rc));
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return clientError(errClientTimeout, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return clientError(errHostNotFound, detail);
    case CURLE_COULDNT_CONNECT: {
      // A dial guard refusal shows up as a connect failure and is reported as the refusal.
      if (guardError) return *guardError;
      long osErrno = 0;
      curlApi().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (std::error_code(static_cast<int>(osErrno), std::system_category()) ==
          std::errc::connection_refused) {
        return clientError(errConnectionRefused, detail);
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
      return clientError(errTLSFailure, detail);
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      // A callback abort or read error usually comes from the request body, and the pipe's failure
      // explains it.
      if (pipe) {
        if (auto why = pipe->failure()) return wrap("request body", *why);
      }
      return Error(detail);
    default:
      return Error(detail);
  }
}

void Transfer::finish(CURLcode rc) {
  // Only the first call has any effect.
  if (finished) return;
  if (inMulti) {
    curlApi().multi_remove_handle(engine->multi, easy);
    inMulti = false;
  }
  finished = true;
  // Precedence runs from an unrequested switch, to a curl error, to a missing head; a transfer
  // with none of these succeeds.
  if (switchedUnasked) {
    failure = Error(
        errUnexpectedSwitch.message() + ": the upstream answered 101 Switching Protocols unasked",
        errUnexpectedSwitch);
  } else if (rc != CURLE_OK) {
    failure = errorFor(rc);
  } else if (!headDone) {
    failure = Error("malformed HTTP response: no response head");
  }
  if (!headDone) headWaiter.complete(fail(*failure));
  if (chunkWaiter.pending()) {
    if (failure) {
      chunkWaiter.complete(fail(*failure));
    } else {
      // An empty piece marks the end of the body for a waiting reader.
      chunkWaiter.complete(std::string());
    }
  }
  closePipe(failure ? *failure : errRequestBodyClosed);
  engine->active.erase(this);  // may drop the last reference to this object
}

// Unlike finish, abort drops buffered pieces and fails both waiters with `why`.
void Transfer::abort(const Error& why) {
  if (finished) return;
  if (inMulti) {
    curlApi().multi_remove_handle(engine->multi, easy);
    inMulti = false;
  }
  finished = true;
  failure = why;
  chunks.clear();
  buffered = 0;
  headWaiter.complete(fail(why));
  chunkWaiter.complete(fail(why));
  closePipe(why);
  engine->active.erase(this);  // may drop the last reference to this object
}

// Used by Engine::teardown, which already took the active map. The waiters are discarded rather
// than completed.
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

void CurlBody::cancel() {
  // Moving t_ out makes later reads fail with errClientCancelled. abort runs on the strand, where
  // all transfer state is touched.
  if (!t_) return;
  auto strand = t_->engine->strand;
  asio::post(strand, [t = std::move(t_)] { t->abort(errClientCancelled); });
}

asio::awaitable<Result<std::string>> CurlBody::read() {
  if (!decoder_ && !codingError_) co_return co_await readRaw();
  if (codingError_) {
    cancel();
    co_return fail(*codingError_);
  }
  for (;;) {
    // Decoded output is drained in pieces of up to kDecodedPiece before more raw data is fed in.
    if (decoder_->more()) {
      Result<std::string> decoded = decoder_->take(kDecodedPiece);
      // An empty decoded piece is not returned, because it would read as the end of the body.
      if (!decoded || !decoded->empty()) {
        if (!decoded) cancel();
        co_return decoded;
      }
      continue;
    }
    Result<std::string> raw = co_await readRaw();
    if (!raw) co_return raw;
    // End of the raw body; finish fails if the compressed stream is incomplete.
    if (raw->empty()) {
      if (Status whole = decoder_->finish(); !whole) co_return fail(whole.error());
      co_return std::string();
    }
    decoder_->feed(*raw);
  }
}

asio::awaitable<Result<std::string>> CurlBody::readRaw() {
  if (!t_) co_return fail(errClientCancelled);
  auto t = t_;
  auto initiation = [t](auto handler) {
    // Ties the caller's cancellation slot to aborting the transfer.
    abortOnCancel(handler, t);
    asio::post(t->engine->strand, [t, h = std::move(handler)]() mutable { t->read(std::move(h)); });
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
          std::move(initiation), asio::use_awaitable);
  co_return result;
}

}  // namespace tessaline::net::detail
