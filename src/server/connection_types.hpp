#pragma once

// Internal to the server: what the pieces of an inbound connection share.
// connection.cpp ties them together; request_reader reads the request
// (request_target takes its target apart), response_writer writes the
// answer, connection_deadlines times both, caller_watch tells whether the
// caller is still there and lingering_close ends the connection.

#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>

#include "server/field_arena.hpp"
#include "server/http_connection.hpp"

namespace tessaline::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using TlsStream = beast::ssl_stream<ConnectionSocket>;

// What the pieces of a connection tell each other about the request in hand.
struct RequestState {
  bool inHandler = false;   // the handler is running
  bool closeAfter = false;  // the connection ends after this response
};

// A buffer grown past this by a large message is given back when it is done.
inline constexpr std::size_t kShrinkAbove = 16 << 10;
// Longest chunk-size line (with extensions) or trailer section buffered while
// a request body is read; a longer one is a malformed request.
inline constexpr std::size_t kMaxChunkLineBytes = 8192;
// Beast's field container holds names and values below 64 KiB and throws on
// longer ones.
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

inline std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

inline bool fitsField(std::string_view name, std::string_view value) {
  return name.size() <= kMaxFieldBytes && value.size() <= kMaxFieldBytes;
}

// A message holds few fields, each with its code from when it was added: a
// scan by code is cheaper than the case-folding tree lookup behind
// find(field), count(field) and erase(field).
template <typename Fields>
auto findField(Fields& fields, http::field name) {
  auto it = fields.begin();
  while (it != fields.end() && it->name() != name) ++it;
  return it;
}

template <typename Fields>
std::size_t countField(const Fields& fields, http::field name) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.name() == name ? 1 : 0;
  return n;
}

template <typename Fields>
void eraseField(Fields& fields, http::field name) {
  for (auto it = fields.begin(); it != fields.end();) {
    it = it->name() == name ? fields.erase(it) : std::next(it);
  }
}

// Header fields of the request and of the response live in arenas of the
// connection; these sizes hold the fields of ordinary messages.
inline constexpr std::size_t kRequestArena = 4096;
inline constexpr std::size_t kResponseArena = 2048;
using RequestAllocator = ArenaAllocator<char, kRequestArena>;
using ResponseAllocator = ArenaAllocator<char, kResponseArena>;

// A field too long for the container makes the request malformed instead of
// ending in an exception.
class RequestParser final : public http::request_parser<http::buffer_body, RequestAllocator> {
  using Base = http::request_parser<http::buffer_body, RequestAllocator>;

 public:
  using Base::Base;

  // Bytes of the header lines, as "name: value" and the line end.
  std::size_t fieldBytes() const { return fieldBytes_; }
  // Whether the body failed on a chunk line past the bound.
  bool chunkLineTooLong() const { return chunkLineTooLong_; }

 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (!fitsField(sv(nameText), sv(value))) {
      ec = http::error::bad_field;
      return;
    }
    get().insert(name, nameText, value);
    fieldBytes_ += nameText.size() + value.size() + 4;
  }
  // A chunk line that arrived whole in one read is bounded here; one that
  // keeps arriving is bounded by what RequestReader::readBody buffers.
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    if (extensions.size() >= kMaxChunkLineBytes) {
      chunkLineTooLong_ = true;
      ec = http::error::bad_chunk_extension;
    }
  }

  std::size_t fieldBytes_ = 0;
  bool chunkLineTooLong_ = false;
};

using Request = http::request<http::buffer_body, http::basic_fields<RequestAllocator>>;
using Response = http::response<http::buffer_body, http::basic_fields<ResponseAllocator>>;
using ResponseSerializer =
    http::response_serializer<http::buffer_body, http::basic_fields<ResponseAllocator>>;

}  // namespace tessaline::net
