#include "relay/headers.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"

namespace tessaline {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// Headers the HTTP client writes itself from the target URL and the body; a
// value from the caller or the configuration would contradict the framing or
// address another virtual host. Nor does an expectation go upstream: the
// relay answers a caller's "100-continue" itself and sends the body without
// waiting, and an upstream that took the expectation at its word and answered
// early would read that body as the next request.
constexpr std::array<std::string_view, 5> kClientWritten = {
    "Host", "Content-Length", "Transfer-Encoding", "Trailer", "Expect"};

bool wellFormedName(std::string_view name) {
  for (char c : name) {
    if (c == ' ' || !isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Canonical names of the headers that one message's Connection values name,
// plus the fixed hop-by-hop list. A set, because the values come from outside
// and may name many headers.
template <typename Values>
void addHopByHopNames(std::unordered_set<std::string>& names, const Values& connectionValues) {
  for (std::string_view value : connectionValues) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view part = trimSpace(value.substr(0, comma));
      if (!part.empty()) names.insert(canonicalHeaderKey(part));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  for (std::string_view n : kHopByHop) names.emplace(n);
}

}  // namespace

bool clientWrittenHeader(std::string_view name) {
  for (std::string_view n : kClientWritten) {
    if (equalFoldAscii(name, n)) return true;
  }
  return false;
}

bool sameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names outside the token set are never canonicalised, so they only equal
  // themselves.
  if (wellFormedName(a) && wellFormedName(b)) return equalFoldAscii(a, b);
  return a == b;
}

std::optional<std::string_view> headerValue(const net::HeaderList& headers, std::string_view name) {
  for (const net::Header& h : headers) {
    if (sameHeaderName(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void setHeader(net::HeaderList& headers, std::string_view name, std::string value) {
  deleteHeader(headers, name);
  headers.push_back(net::Header{canonicalHeaderKey(name), std::move(value)});
}

void deleteHeader(net::HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const net::Header& h) { return sameHeaderName(h.name, name); });
}

namespace {

constexpr std::size_t kListedCompareLimit = 8;

}  // namespace

HopByHopFilter::HopByHopFilter(std::span<const std::string_view> connectionValues) {
  for (std::string_view value : connectionValues) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view part = trimSpace(value.substr(0, comma));
      if (!part.empty()) listed_.push_back(part);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (listed_.size() > kListedCompareLimit) {
    for (std::string_view part : listed_) listedSet_.insert(canonicalHeaderKey(part));
    listed_.clear();
  }
}

bool HopByHopFilter::drops(std::string_view name) const {
  // The listed names are tokens: folding compares them as sameHeaderName does.
  for (std::string_view n : kHopByHop) {
    if (equalFoldAscii(name, n)) return true;
  }
  if (!listedSet_.empty()) return listedSet_.contains(canonicalHeaderKey(name));
  for (std::string_view n : listed_) {
    if (sameHeaderName(name, n)) return true;
  }
  return false;
}

void removeHopByHop(net::HeaderList& headers) {
  std::vector<std::string_view> connection;
  for (const net::Header& h : headers) {
    if (sameHeaderName(h.name, "Connection")) connection.push_back(h.value);
  }
  // Decided for every line before any moves: the filter's views point into
  // the Connection lines' values.
  const HopByHopFilter filter(connection);
  std::vector<bool> drop(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) drop[i] = filter.drops(headers[i].name);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) headers[kept] = std::move(headers[i]);
    ++kept;
  }
  headers.resize(kept);
}

void pushIncomingHeaders(net::HeaderList& upstream, std::span<const net::HeaderView> incoming,
                         const HeaderForwarding& forwarding) {
  // The incoming header map: canonical name -> values, names in the order of
  // their first line.
  struct Entry {
    std::string name;
    std::vector<std::string_view> values;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> index;
  for (const net::HeaderView& h : incoming) {
    auto [it, inserted] = index.try_emplace(canonicalHeaderKey(h.name), entries.size());
    if (inserted) entries.push_back(Entry{it->first, {}});
    entries[it->second].values.push_back(h.value);
  }

  std::unordered_set<std::string> removed;
  if (auto it = index.find("Connection"); it != index.end()) {
    addHopByHopNames(removed, entries[it->second].values);
  } else {
    addHopByHopNames(removed, std::span<const std::string_view>());
  }
  // The relay's own key never travels upstream, whatever the lists say.
  removed.emplace("X-Api-Key");
  for (std::string_view n : kClientWritten) removed.emplace(n);
  for (const std::string& name : forwarding.strip) removed.insert(canonicalHeaderKey(name));

  std::unordered_set<std::string> taken;
  for (const net::Header& h : upstream) {
    if (!h.value.empty()) taken.insert(canonicalHeaderKey(h.name));
  }
  auto add = [&](const Entry& e) {
    if (taken.contains(e.name)) return;
    bool nonEmpty = false;
    for (std::string_view v : e.values) {
      upstream.push_back(net::Header{e.name, std::string(v)});
      nonEmpty = nonEmpty || !v.empty();
    }
    if (nonEmpty) taken.insert(e.name);
  };

  if (!forwarding.forward.empty()) {
    for (const std::string& name : forwarding.forward) {
      std::string key = canonicalHeaderKey(name);
      if (removed.contains(key)) continue;
      if (auto it = index.find(key); it != index.end()) add(entries[it->second]);
    }
    return;
  }
  removed.emplace("Authorization");
  removed.emplace("Cookie");
  for (const Entry& e : entries) {
    if (!removed.contains(e.name)) add(e);
  }
}

bool containsFold(std::span<const std::string> list, std::string_view name) {
  for (const std::string& element : list) {
    if (equalFoldAscii(trimSpace(element), name)) return true;
  }
  return false;
}

net::HeaderList upstreamHeaders(const UpstreamHeaderSettings& settings,
                                std::span<const net::HeaderView> incoming,
                                std::string_view requestID) {
  net::HeaderList out;
  bool configuresRequestID = false;
  if (settings.configured != nullptr) {
    out.reserve(settings.configured->size() + 1);
    for (const auto& [name, value] : *settings.configured) {
      if (clientWrittenHeader(name)) continue;
      setHeader(out, name, value);
      configuresRequestID = configuresRequestID || equalFoldAscii(name, "X-Request-ID");
    }
  }
  if (settings.pushHeaders) pushIncomingHeaders(out, incoming, settings.forwarding);
  if (!configuresRequestID && !containsFold(settings.forwarding.strip, "X-Request-ID")) {
    setHeader(out, "X-Request-ID", std::string(requestID));
  }
  return out;
}

}  // namespace tessaline
