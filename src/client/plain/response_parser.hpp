#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "base/text.hpp"
#include "http/header.hpp"

namespace tessaline::net::detail {

// The canonical form of a name the codec knows, or empty for field::unknown
// (and any code past the table). Every name that the codec maps to `f`
// differs from it in case only, so the form is the same for all of them.
std::string_view canonicalFieldName(boost::beast::http::field f);

// A response parser on Beast's codec that keeps the header fields in the
// order they arrived (names in canonical form) and hands body bytes, chunked
// or not, to a caller-provided string, at most `room` bytes per read.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  int status = 0;
  std::string reason;
  int version = 11;
  HeaderList headers;

  void sink(std::string* out, std::size_t room) {
    out_ = out;
    room_ = room;
    countOnly_ = false;
  }
  // Body bytes that are already where they belong: the parser only follows
  // the framing.
  void countOnly() {
    out_ = nullptr;
    countOnly_ = true;
  }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code& ec) override {
    ec = boost::beast::http::error::bad_method;
  }
  void on_response_impl(int code, string_view text, int v, error_code&) override {
    status = code;
    reason.assign(text.data(), text.size());
    version = v;
  }
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code&) override {
    // Room for an ordinary response's fields at once, not by doubling.
    if (headers.empty()) headers.reserve(16);
    // Filled in place: building a Header and moving it in copies both texts
    // again when they are short.
    Header& h = headers.emplace_back();
    const std::string_view known = canonicalFieldName(f);
    h.name.assign(!known.empty()
                      ? known
                      : canonicalHeaderKey(std::string_view(name.data(), name.size()), scratch_));
    h.value.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    if (countOnly_) return body.size();
    if (out_ == nullptr || room_ == 0) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(body.size(), room_);
    out_->append(body.data(), n);
    room_ -= n;
    return n;
  }

  std::string* out_ = nullptr;
  std::size_t room_ = 0;
  bool countOnly_ = false;
  std::string scratch_;  // a field name being put in canonical form
};

}  // namespace tessaline::net::detail
