#include "client/plain/plain_body.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <utility>

#include "base/text.hpp"
#include "client/client_errors.hpp"

namespace tessaline::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Body reads in a row that may skip the event loop: a body that keeps coming
// as fast as it is passed on must not keep the worker from its other
// connections for longer than this many chunks.
constexpr int kReadsAtOnce = 8;

// Parses what the buffer holds after the coded bytes handed to the decoder
// as far as it is framing only (a chunked body's last chunk): the body's
// end is then known with its last piece, so that whoever passes the body
// on can tell. Body bytes stay where they are for the next step.
void parseFraming(PlainCall& x) {
  if (x.buffer.size() == 0 || x.parser->is_done()) return;
  error_code ec;
  x.parser->sink(nullptr, 0);
  x.buffer.consume(x.parser->put(x.buffer.data(), ec));
  if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
    x.end(x.ioError(ec, "Recv failure"));
  }
}

// After body bytes went into `into`: the chunk to hand out, or nullopt to go on.
std::optional<Status> took(PlainCall& x, std::string& into) {
  if (into.empty()) return std::nullopt;
  if (x.decoder) {
    x.decoder->feed(x.encoded);
    return std::nullopt;
  }
  // The connection goes back to the pool as soon as the body is in.
  if (x.parser->is_done()) x.end(std::nullopt);
  return Status{};
}

// A chunk the decoder holds; nullopt when it holds none.
std::optional<Status> decoded(PlainCall& x, std::string& out) {
  auto chunk = x.decoder->take(kChunkBytes);
  if (!chunk) {
    x.end(chunk.error());
    return fail(chunk.error());
  }
  if (chunk->empty()) return std::nullopt;
  // The decoder hands out its own pieces.
  out.swap(*chunk);
  if (!x.decoder->more()) parseFraming(x);
  return Status{};
}

// The end of a body whose framing has ended, or the failure of the call.
Status ended(PlainCall& x) {
  if (x.failure) return fail(*x.failure);
  // Framing that ended cleanly around a compressed stream cut short is
  // still a broken answer.
  if (x.decoder) {
    if (Status whole = x.decoder->finish(); !whole) {
      x.failure = whole.error();
      return whole;
    }
  }
  return Status{};
}

// What the call gives without reading from the socket: a chunk the decoder
// holds, body bytes that arrived with the head or an earlier read, the end
// or a failure; nullopt when the socket must be read.
std::optional<Status> step(PlainCall& x, std::string& out) {
  for (;;) {
    if (x.decoder && x.decoder->more()) {
      if (std::optional<Status> got = decoded(x, out)) return got;
      continue;
    }
    if (x.failure || x.finished) return ended(x);
    if (x.parser->is_done()) {
      x.end(std::nullopt);
      continue;
    }
    if (x.buffer.size() == 0) return std::nullopt;
    std::string& into = x.decoder ? x.encoded : out;
    into.clear();
    error_code ec;
    x.parser->sink(&into, kChunkBytes);
    const std::size_t used = x.parser->put(x.buffer.data(), ec);
    x.parser->sink(nullptr, 0);
    x.buffer.consume(used);
    // need_buffer: room for this chunk is used up; need_more: the rest is
    // still on its way.
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      Error why = x.ioError(ec, "Recv failure");
      x.end(why);
      return fail(why);
    }
    if (into.empty() && used == 0) return std::nullopt;
    if (std::optional<Status> got = took(x, into)) return got;
  }
}

// Reads the next body bytes into `into`.
asio::awaitable<Status> readSome(PlainCall& x, std::string& into) {
  error_code ec;
  auto left = x.parser->content_length_remaining();
  if (left && *left > 0 && x.buffer.size() == 0) {
    // The rest of a body of announced length goes from the socket straight
    // into `into`, with no staging buffer and no copy; the parser only
    // follows the count.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, kLengthReadBytes));
    into.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
    std::size_t n = 0;
    if (x.readFilled && x.readsAtOnce < kReadsAtOnce) {
      // The last read filled its buffer, so more is likely waiting: take
      // it without a round through the event loop.
      ++x.readsAtOnce;
      n = x.socket.receive(asio::buffer(into.data(), want), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (n == 0 && !ec) {
      x.readsAtOnce = 0;
      x.acknowledgeBeforeWaiting();
      n = co_await x.socket.async_read_some(asio::buffer(into.data(), want),
                                            asio::redirect_error(asio::use_awaitable, ec));
    }
    x.readFilled = n == want;
    x.drained = n > 0;
    into.resize(n);
    if (!ec) {
      x.parser->countOnly();
      x.parser->put(asio::buffer(into.data(), n), ec);
      x.parser->sink(nullptr, 0);
    }
    if (ec == asio::error::eof) ec = http::error::partial_message;
  } else {
    // Beast reads as much as the buffer has room for: room for a whole
    // chunk once what arrived with the head is used up, or a large body
    // arrives a few hundred bytes per read.
    if (x.buffer.size() == 0 && x.buffer.capacity() < kChunkBytes) x.buffer.reserve(kChunkBytes);
    x.parser->sink(&into, kChunkBytes);
    x.acknowledgeBeforeWaiting();
    co_await http::async_read_some(x.socket, x.buffer, *x.parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    x.drained = true;
    x.parser->sink(nullptr, 0);
    if (ec == http::error::need_buffer) ec = {};
  }
  if (!ec) co_return Status{};
  co_return fail(ec == http::error::partial_message
                     ? Error("transfer closed with outstanding read data remaining")
                     : x.ioError(ec, "Recv failure"));
}

// The next chunk, reading the socket as often as it takes.
asio::awaitable<Status> next(PlainCall& x, std::string& out) {
  for (;;) {
    if (std::optional<Status> ready = step(x, out)) co_return std::move(*ready);
    std::string& into = x.decoder ? x.encoded : out;
    into.clear();
    if (Status read = co_await readSome(x, into); !read) {
      x.end(read.error());
      co_return fail(read.error());
    }
    if (std::optional<Status> got = took(x, into)) co_return std::move(*got);
  }
}

}  // namespace

asio::awaitable<Result<std::string>> PlainBody::read() {
  std::string out;
  if (Status st = co_await readInto(out); !st) co_return fail(st.error());
  co_return out;
}

asio::awaitable<Status> PlainBody::readInto(std::string& out) {
  out.clear();
  auto x = x_;
  if (!x) co_return fail(errClientCancelled);
  try {
    co_return co_await next(*x, out);
  } catch (const boost::system::system_error&) {
    // An operation aborted by the caller's cancellation.
    x->end(errClientCancelled);
    co_return fail(errClientCancelled);
  }
}

std::optional<Status> PlainBody::tryReadInto(std::string& out) {
  out.clear();
  if (!x_) return fail(errClientCancelled);
  return step(*x_, out);
}

bool PlainBody::complete() const {
  return x_ && x_->finished && !x_->failure &&
         !(x_->decoder && (x_->decoder->more() || !x_->decoder->finish()));
}

bool PlainBody::moreAtHand() const {
  if (!x_ || x_->failure) return false;
  if (x_->decoder && x_->decoder->more()) return true;
  // Once the framing has ended, what comes next is known without waiting:
  // the end, or the failure of a coded stream cut short (which is more to
  // read, unlike the end of a body read whole).
  if (x_->finished) return x_->decoder && !x_->decoder->finish();
  if (x_->parser->is_done()) return true;
  // Only what has arrived counts: bytes left in the buffer may be a piece
  // of framing that waits for the rest, and the caller holds back what it
  // has while this says so.
  error_code ec;
  return x_->socket.available(ec) > 0 && !ec;
}

void PlainBody::cancel() {
  if (!x_) return;
  auto x = std::move(x_);
  if (x->finished) return;
  auto ex = x->socket.get_executor();
  asio::dispatch(ex, [x] { x->end(errClientCancelled); });
}

void undoContentCoding(PlainCall& x, HeaderList& headers) {
  auto coding = findHeader(headers, "Content-Encoding");
  if (!coding || coding->empty() || equalFoldAscii(*coding, "identity")) return;
  x.decoder = ContentDecoder::forCoding(trimSpace(*coding));
  if (!x.decoder) x.end(Error("Unrecognized content encoding type " + quote(*coding)));
  std::erase_if(headers, [](const Header& h) {
    return equalFoldAscii(h.name, "Content-Encoding") || equalFoldAscii(h.name, "Content-Length");
  });
}

}  // namespace tessaline::net::detail
