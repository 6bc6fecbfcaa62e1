#include "client/plain/request_head.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace tessaline::net::detail {
namespace {

// The codec keeps "name: " and "value\r\n" each within a 16-bit length.
constexpr std::size_t kLongestPart = std::numeric_limits<std::uint16_t>::max() - 2;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestHead::RequestHead(std::string_view method, std::string_view target, std::size_t fieldBytes) {
  bytes_.reserve(std::max<std::size_t>(512, method.size() + target.size() + fieldBytes + 64));
  bytes_.append(method);
  bytes_.push_back(' ');
  bytes_.append(target);
  bytes_.append(" HTTP/1.1\r\n");
}

bool RequestHead::add(std::string_view name, std::string_view value) {
  if (name.size() > kLongestPart || value.size() > kLongestPart) return false;
  value = trimBlanks(value);
  bytes_.append(name);
  bytes_.append(": ");
  bytes_.append(value);
  bytes_.append("\r\n");
  return true;
}

std::string RequestHead::finish() && {
  bytes_.append("\r\n");
  return std::move(bytes_);
}

}  // namespace tessaline::net::detail
