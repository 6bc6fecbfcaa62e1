#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::net {

// A header field as a message carries it: the name as written, the value
// without its surrounding blanks.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// A header field viewing a message held elsewhere (the server's buffers).
struct HeaderView {
  std::string_view name;
  std::string_view value;
};

// The first value of a header, the name compared without regard to case.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name);

}  // namespace tessaline::net
