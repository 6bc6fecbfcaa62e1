#include "base/query.hpp"

#include "base/text.hpp"

namespace tessaline {

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigitValue(s[i + 1]);
      const int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ParsedQuery parseQuery(std::string_view raw) {
  ParsedQuery parsed;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      parsed.malformed = true;
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) {
      parsed.malformed = true;
      continue;
    }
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
