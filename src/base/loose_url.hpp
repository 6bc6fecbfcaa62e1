#pragma once

#include <string_view>

#include <boost/url/url.hpp>

#include "base/error.hpp"

namespace tessaline {

// Parses a URL reference the way people write one in a configuration file or a
// query parameter. Bytes that RFC 3986 does not allow after the authority
// (space, non-ASCII, " < > \ ^ ` { | } [ ] and every '#' after the first) are
// percent-encoded first, as browsers do; control characters and malformed
// percent escapes are refused. The authority must be read whole: a text such
// as "http://h:80x/", whose authority the parser would cut short at "h:80", is
// refused, so that the host a caller checks is the host a client connects to.
// Errors read `parse "<text>": <reason>`.
Result<boost::urls::url> parseLooseURL(std::string_view text);

}  // namespace tessaline
