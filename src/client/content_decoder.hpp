#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::net {

// Undoes a response's content coding (gzip, x-gzip or deflate) chunk by
// chunk. Output is handed out in pieces of bounded size, so a small input
// that inflates to a great deal never sits in memory whole.
class ContentDecoder {
 public:
  // A decoder for the coding named in Content-Encoding; nullopt for one it
  // does not know.
  static std::optional<ContentDecoder> forCoding(std::string_view coding);

  ContentDecoder(ContentDecoder&&) noexcept;
  ContentDecoder& operator=(ContentDecoder&&) noexcept;
  ~ContentDecoder();

  // Queues encoded bytes; call only once more() is false.
  void feed(std::string_view encoded);
  // Up to `limit` decoded bytes from what was fed; empty when it needs more
  // input. Fails on data that is not in the coding.
  Result<std::string> take(std::size_t limit);
  // Whether fed input remains to be decoded.
  bool more() const;
  // Once the encoded body has ended: fails when the coded stream was cut off
  // before its end, so that a truncated answer never passes for a whole one.
  // A body with no bytes at all is whole.
  Status finish() const;

 private:
  struct Impl;
  explicit ContentDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::net
