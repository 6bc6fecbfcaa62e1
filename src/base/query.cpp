/*
 * Turns query and form text into a map of names to value lists, and back. parseQuery splits on '&'
 * and decodes each side of '=' through queryUnescape, which is percentDecode with '+' read as a
 * space. It appends each value under its name in input order. encodeQuery writes the map back out
 * with appendFormEncoded.
 */
#include "base/query.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tessaline {

namespace {

// Where the next byte that needs decoding is, from `from` on; in.size() when none.
std::size_t nextSpecial(std::string_view in, std::size_t from, PlusSign plus) {
  // A path decodes only '%', so a single find does the scan; npos becomes in.size().
  if (plus == PlusSign::itself) return std::min(in.find('%', from), in.size());
  while (from < in.size() && in[from] != '%' && in[from] != '+') ++from;
  return from;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out, PlusSign plus) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // Runs without an escape go over whole.
    const std::size_t at = nextSpecial(in, i, plus);
    out.append(in.data() + i, at - i);
    if (at == in.size()) break;
    if (in[at] == '+') {
      out.push_back(' ');
      i = at + 1;
      continue;
    }
    // Two hex digits must follow the '%'. For "%4" at the end, at + 2 equals the size, so decoding
    // fails.
    if (at + 2 >= in.size()) return false;
    const int hi = hexDigitValue(in[at + 1]);
    const int lo = hexDigitValue(in[at + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = at + 3;
  }
  return true;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  if (!percentDecode(s, out, PlusSign::space)) return std::nullopt;
  return out;
}

ParsedQuery parseQuery(std::string_view raw) {
  ParsedQuery parsed;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A pair holding ';' is skipped whole and flagged rather than split on the ';'.
    if (pair.find(';') != std::string_view::npos) {
      parsed.malformed = true;
      continue;
    }
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped without flagging.
    if (pair.empty()) continue;
    // A pair without '=' gives its name an empty value: "flag" maps to {""}.
    const std::size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) {
      parsed.malformed = true;
      continue;
    }
    // A repeated name appends to its list: "a=1&a=2" gives a = {"1", "2"}.
    auto it = parsed.values.find(*name);
    if (it == parsed.values.end())
      it = parsed.values.emplace(std::move(*name), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*value));
  }
  return parsed;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      appendFormEncoded(out, name);
      out.push_back('=');
      appendFormEncoded(out, v);
    }
  }
  return out;
}

}  // namespace tessaline
