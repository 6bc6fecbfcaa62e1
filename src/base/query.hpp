#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// A URL query or form body: each name with its values in order, names in
// ascending byte order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct ParsedQuery {
  QueryValues values;
  // A pair could not be decoded (a bad escape, or a ';' in it); it was skipped.
  bool malformed = false;
};

// Parses "a=1&b=x+y" by the form-encoding rules ('+' is a space, %XX escapes).
// Pairs that cannot be decoded are skipped and reported through `malformed`.
ParsedQuery parseQuery(std::string_view raw);

// The form-encoded text of `values`: names in ascending order, the values of a
// name in order, "name=value" pairs joined with '&'.
std::string encodeQuery(const QueryValues& values);

// Decodes one form-encoded component; nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);

// What a '+' stands for: itself (a URL path) or a space (a form-encoded component).
enum class PlusSign { itself, space };

// Percent-decodes `in` into `out`, replacing what `out` held (its capacity is
// kept, so that a string reused for every request allocates only to grow);
// false on a malformed escape ("%", "%4", "%zz"), with `out` then unspecified.
bool percentDecode(std::string_view in, std::string& out, PlusSign plus);

}  // namespace tessaline
