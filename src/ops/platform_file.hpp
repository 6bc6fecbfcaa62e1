#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/output_sink.hpp"

namespace tessaline {

// Writes straight to a file descriptor, one write call per piece of output
// (repeated only when the system accepts part of it), with no buffering of
// its own, so nothing is lost when the process exits at once.
class FdSink : public OutputSink {
 public:
  // With `owned`, the descriptor is closed when the sink goes away.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  Status write(std::string_view bytes) override;

 private:
  int fd_;
  bool owned_;
};

std::shared_ptr<OutputSink> standardOutputSink();
std::shared_ptr<OutputSink> standardErrorSink();

// Opens `path` for appending, creating it readable and writable by the owner
// only (0600) when missing; existing content is kept. The error reads
// "open PATH: REASON".
Result<std::shared_ptr<OutputSink>> openAppendOnlyFile(const std::string& path);

}  // namespace tessaline
