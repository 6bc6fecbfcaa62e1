/*
 * Undoes gzip and deflate response codings with zlib, one fed chunk at a time. feed replaces the
 * pending input and resets the consumed offset. take inflates from that offset into a piece of
 * bounded size, and more reports whether input remains, so callers call feed and then take until
 * more is false. finish, once the body ends, checks that the coded stream reached its end.
 */
#include "client/content_decoder.hpp"

#include <zlib.h>

#include "base/text.hpp"
#include "client/client_errors.hpp"

namespace tessaline::net {

struct ContentDecoder::Impl {
  z_stream z{};
  bool rawFallback = false;  // deflate: may still switch to a headerless stream
  bool ended = false;
  bool fed = false;  // any encoded bytes at all
  std::string input;
  std::size_t used = 0;

  explicit Impl(int windowBits) {
    if (inflateInit2(&z, windowBits) != Z_OK) throw std::bad_alloc();
  }
  ~Impl() { inflateEnd(&z); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

std::optional<ContentDecoder> ContentDecoder::forCoding(std::string_view coding) {
  if (equalFoldAscii(coding, "gzip") || equalFoldAscii(coding, "x-gzip")) {
    // A window of MAX_WBITS + 16 makes zlib expect a gzip header and trailer.
    return ContentDecoder(std::make_unique<Impl>(MAX_WBITS + 16));
  }
  if (equalFoldAscii(coding, "deflate")) {
    // Meant to be zlib-wrapped, often sent bare: try the wrapper first.
    auto impl = std::make_unique<Impl>(MAX_WBITS);
    impl->rawFallback = true;
    return ContentDecoder(std::move(impl));
  }
  return std::nullopt;
}

ContentDecoder::ContentDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::feed(std::string_view encoded) {
  impl_->fed = impl_->fed || !encoded.empty();
  impl_->input.assign(encoded);
  impl_->used = 0;
}

bool ContentDecoder::more() const {
  return !impl_->ended && impl_->used < impl_->input.size();
}

Status ContentDecoder::finish() const {
  if (!impl_->fed || impl_->ended) return {};
  return fail(Error("Error while processing content unencoding: the compressed body ended early",
                    errResponseDecoding));
}

Result<std::string> ContentDecoder::take(std::size_t limit) {
  Impl& d = *impl_;
  std::string out;
  if (!more() || limit == 0) return out;
  out.resize(limit);
  for (;;) {
    d.z.next_in = reinterpret_cast<Bytef*>(d.input.data() + d.used);
    d.z.avail_in = static_cast<uInt>(d.input.size() - d.used);
    d.z.next_out = reinterpret_cast<Bytef*>(out.data());
    d.z.avail_out = static_cast<uInt>(limit);
    int rc = inflate(&d.z, Z_NO_FLUSH);
    std::size_t consumed = (d.input.size() - d.used) - d.z.avail_in;
    // A data error before any output means the bytes are a bare deflate stream. The inflater is
    // rebuilt with negative window bits, which means raw deflate, and the same input is retried,
    // since used was not advanced.
    if (rc == Z_DATA_ERROR && d.rawFallback && d.z.total_out == 0) {
      d.rawFallback = false;
      inflateEnd(&d.z);
      d.z = z_stream{};
      if (inflateInit2(&d.z, -MAX_WBITS) != Z_OK) return fail("inflating the response: no memory");
      continue;
    }
    // Once anything has been inflated, the stream is committed to its first form, so a later data
    // error is reported rather than retried.
    d.rawFallback = d.rawFallback && d.z.total_out == 0;
    d.used += consumed;
    if (rc == Z_STREAM_END) {
      d.ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(Error(std::string("Error while processing content unencoding: ") +
                            (d.z.msg != nullptr ? d.z.msg : "invalid data"),
                        errResponseDecoding));
    }
    // This trims the piece to the bytes written: with a limit of 32768 and 1000 left in avail_out,
    // the piece holds 31768 bytes.
    out.resize(limit - d.z.avail_out);
    return out;
  }
}

}  // namespace tessaline::net
