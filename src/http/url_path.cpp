/*
 * Percent-encodes a path, leaving the punctuation listed in the call unescaped.
 */
#include "http/url_path.hpp"

#include "base/text.hpp"

namespace tessaline::net {

std::string escapeUrlPath(std::string_view path) {
  return percentEncode(path, "$&+,/:;=@");
}

}  // namespace tessaline::net
