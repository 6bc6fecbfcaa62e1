#pragma once

// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer then saves the input), and a reader that cuts one input into the
// several texts a parser takes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessaline::fuzz {

[[noreturn]] inline void invariantFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

// Cuts an input at a separator byte; the last field takes the rest.
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size, char separator = '\n')
      : rest_(reinterpret_cast<const char*>(data), size), sep_(separator) {}

  std::string_view next() {
    const std::size_t at = rest_.find(sep_);
    std::string_view field = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view{} : rest_.substr(at + 1);
    return field;
  }
  // The first byte of the next field as a small number, consuming the field.
  unsigned choice(unsigned count) {
    std::string_view f = next();
    return f.empty() ? 0 : static_cast<unsigned char>(f.front()) % count;
  }
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  char sep_;
};

}  // namespace tessaline::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::tessaline::fuzz::invariantFailed(#cond, __FILE__, __LINE__))
