// Redaction: whatever the text, the output never holds a registered secret
// or a whole registered token, and redactInto agrees with redact. Secrets
// and tokens are drawn from alphabets apart from each other and from the
// replacement texts, so that an occurrence in the output can only be a leak.
#include <deque>

#include "fuzz_check.hpp"
#include "redact/redaction.hpp"

using namespace tessaline;

namespace {

std::vector<std::string> values(std::string_view line, bool upper, std::size_t minLength) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (current.size() >= minLength) out.push_back(current);
    current.clear();
  };
  for (char c : line) {
    const bool ok =
        upper ? (c >= 'A' && c <= 'Z') : ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (ok) {
      current.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  const std::vector<std::string> secrets =
      values(in.next(), false, SecretRegistry::kMinValueLength);
  const std::vector<std::string> tokens = values(in.next(), true, 9);
  const std::string_view text = in.rest();

  SecretRegistry registry;
  for (const std::string& s : secrets) registry.registerSecret(s);
  for (const std::string& t : tokens) registry.registerToken(t);

  const std::string out = redact(text, registry);
  for (const std::string& s : secrets) FUZZ_CHECK(out.find(s) == std::string::npos);
  // Only the newest tokens are held; one registered again counts as new.
  std::deque<std::string> held;
  for (const std::string& t : tokens) {
    std::erase(held, t);
    held.push_back(t);
    if (held.size() > SecretRegistry::kMaxTokens) held.pop_front();
  }
  for (const std::string& t : held) FUZZ_CHECK(out.find(t) == std::string::npos);

  std::string into;
  if (redactInto(text, registry, into)) {
    FUZZ_CHECK(into == out);
  } else {
    FUZZ_CHECK(out == text);
  }
  return 0;
}
