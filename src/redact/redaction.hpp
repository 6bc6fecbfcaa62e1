#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/output_sink.hpp"
#include "redact/secret_registry.hpp"

namespace tessaline {

// Hides credentials in `text`: first the values of well-known credential
// fields (form and query members, JSON members, Authorization schemes,
// API-key headers, PEM private-key blocks), then every value held in
// `registry`. Text with nothing to hide comes back unchanged.
std::string redact(std::string_view text, const SecretRegistry& registry);
// As `redact`, writing the result to `out` only when it differs from `text`;
// returns whether it did. Lets hot paths skip the copy.
bool redactInto(std::string_view text, const SecretRegistry& registry, std::string& out);

// An output stream whose every write is redacted first. Writes from several
// threads are serialised, so one write always stays one piece of output. On a
// thread with an OutputBatch, writes are gathered there and handed on with the
// batch; a write's error is then not reported.
class RedactingWriter {
 public:
  // Without a registry the writer passes bytes through unchanged (for
  // measurements and tests of unredacted output only).
  RedactingWriter(std::shared_ptr<OutputSink> sink, const SecretRegistry* registry);

  // Writes the redacted bytes in one write; reports the number of bytes
  // given, or the sink's error.
  Result<std::size_t> write(std::string_view bytes);
  // Writes bytes built only from parts that were each redacted already (a
  // logger's records), in one write without scanning them again.
  Status writeRedacted(std::string_view bytes);
  // Hands on what the calling thread gathered, then flushes the sink.
  Status flush();

 private:
  class Output;

  Status put(std::string_view bytes);

  std::shared_ptr<Output> output_;
  const SecretRegistry* registry_;
};

}  // namespace tessaline
