#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline {

// A byte stream that log output goes to. Each `write` hands over one whole
// piece of output (a log line), which the sink passes on in one operation.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Pushes anything buffered to the underlying stream.
  virtual Status flush() { return {}; }
};

// Keeps everything written in memory; for capturing output.
class MemorySink : public OutputSink {
 public:
  Status write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    return {};
  }
  std::string contents() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace tessaline
