#include "base/duration_text.hpp"

#include <cstdint>

namespace tessaline {
namespace {

// Writes v / 10^prec into buf ending at `w`, fraction digits without trailing
// zeros and without the point when the fraction is zero. Returns the new
// start and sets v to the integer part.
std::size_t putFraction(char* buf, std::size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t putInt(char* buf, std::size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) {
    out.append("0s");
    return;
  }
  // Magnitude as unsigned so that the most negative value is handled.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  char buf[40];
  std::size_t w = sizeof buf;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    w -= 1;
    buf[w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // U+00B5 MICRO SIGN in UTF-8.
      buf[--w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (n < 0) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

}  // namespace tessaline
