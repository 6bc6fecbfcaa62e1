// Header and template rendering. Templates: a table that maps every name to
// its own placeholder gives the text back (values are inserted once, never
// scanned again), and an empty table changes nothing. Headers: whatever the
// caller sends, no hop-by-hop header, none that Connection names, and no
// Host, Content-Length or X-Api-Key of the caller reaches the upstream.
#include <algorithm>
#include <array>

#include "fuzz_check.hpp"
#include "relay/headers.hpp"
#include "token/templates.hpp"

using namespace tessaline;

namespace {

// Lowers only the ASCII letters A to Z by adding 32, so other bytes, including those of non-ASCII
// letters, pass through unchanged; names are compared through this copy so that case never decides
// a check.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Strips spaces and tabs at both ends only, so a Connection token such as " Keep-Alive\t" becomes
// "Keep-Alive" before it is lowered.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  // Consumes the first field, so the template text is the second; the value is 0 to 3, with bit 0
  // turning on pushHeaders and bit 1 setting the forward list below.
  const unsigned flags = in.choice(4);
  const std::string_view text = in.next();

  // Templates.
  FUZZ_CHECK(substitute(text, PlaceholderTable{}) == text);
  // The "}" entry puts a closing brace into a name: whatever the scanner makes of "${}}", the
  // identity table must still leave the text as it was.
  const PlaceholderTable identity = {
      {"ACCESSTOKEN", "${ACCESSTOKEN}"}, {"IP", "${IP}"}, {"DATA", "${DATA}"}, {"}", "${}}"}};
  FUZZ_CHECK(substitute(text, identity) == text);
  const PlaceholderTable nested = {{"IP", "${ACCESSTOKEN}"}, {"ACCESSTOKEN", "t"}};
  const std::string once = substitute(text, nested);
  // "${IP}" is 5 bytes and becomes the 14 of "${ACCESSTOKEN}", so a text of n such placeholders
  // grows from 5n to 14n bytes, inside this bound of fifteen times the input.
  FUZZ_CHECK(once.size() <= text.size() + 14 * text.size());
  const EnvironmentLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/relay";
    return std::nullopt;
  };
  // The lookup knows only HOME; text that does not start with '$' is the case checked here, and it
  // must come back unchanged.
  const std::string expanded = expandCredential(text, env);
  if (!text.starts_with('$')) FUZZ_CHECK(expanded == text);

  // Headers: every further line is one incoming "name:value".
  std::vector<net::HeaderView> incoming;
  std::vector<std::string> connectionNamed;
  while (!in.empty()) {
    const std::string_view line = in.next();
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped, and the value keeps any blanks after the colon.
    if (colon == std::string_view::npos) continue;
    net::HeaderView h{line.substr(0, colon), line.substr(colon + 1)};
    incoming.push_back(h);
    // The names a Connection header lists are gathered so that the loop below can check that none
    // of them reaches the upstream.
    if (lower(h.name) == "connection") {
      std::string_view v = h.value;
      while (!v.empty()) {
        const std::size_t comma = v.find(',');
        // Only plain names: others are compared exactly, not ignoring case.
        const std::string named = lower(trimmed(v.substr(0, comma)));
        if (!named.empty() && std::all_of(named.begin(), named.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            })) {
          connectionNamed.push_back(named);
        }
        // After the last token no comma is left, so v becomes empty and the loop ends.
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      }
    }
  }
  const std::map<std::string, std::string> configured = {{"Authorization", "Bearer t"},
                                                         {"Accept", "application/json"}};
  const std::array<std::string, 2> forward = {"X-Custom", "authorization"};
  const std::array<std::string, 1> strip = {"X-Secret"};
  UpstreamHeaderSettings settings;
  settings.configured = &configured;
  settings.pushHeaders = (flags & 1) != 0;
  // The forward list names "authorization" in lower case, so a caller's Authorization is offered
  // for forwarding when bit 1 is set.
  if (flags & 2) settings.forwarding.forward = forward;
  settings.forwarding.strip = strip;
  const net::HeaderList out = upstreamHeaders(settings, incoming, "req-1");

  static const std::array<std::string_view, 12> never = {"connection",
                                                         "keep-alive",
                                                         "proxy-authenticate",
                                                         "proxy-authorization",
                                                         "proxy-connection",
                                                         "te",
                                                         "trailer",
                                                         "transfer-encoding",
                                                         "upgrade",
                                                         "host",
                                                         "content-length",
                                                         "x-api-key"};
  for (const net::Header& h : out) {
    const std::string name = lower(h.name);
    FUZZ_CHECK(std::find(never.begin(), never.end(), name) == never.end());
    FUZZ_CHECK(name != "x-secret");
    // Any other name can only have come from the caller, so it may appear only with pushHeaders
    // on, and never as a name that Connection listed.
    const bool fromConfig = name == "authorization" || name == "accept" || name == "x-request-id";
    if (!fromConfig) {
      FUZZ_CHECK(settings.pushHeaders);
      FUZZ_CHECK(std::find(connectionNamed.begin(), connectionNamed.end(), name) ==
                 connectionNamed.end());
    }
  }
  // The configured value must win even when the caller sends its own Authorization and the forward
  // list names it.
  FUZZ_CHECK(headerValue(out, "Authorization") == "Bearer t");
  return 0;
}
