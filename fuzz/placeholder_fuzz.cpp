// The secret-placeholder scanner against the pattern it implements, run by
// RE2 as the reference: same placeholders, same order, same parts.
#include <re2/re2.h>

#include "fuzz_check.hpp"
#include "secrets/placeholder.hpp"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<Placeholder> found = findPlaceholders(text);

  // One placeholder is "${alias:reference}": the alias holds no colon or brace, and the reference
  // holds no brace; Latin1 makes each byte one character, so match offsets are byte offsets into
  // text.
  static const RE2 pattern(R"((\$\{([^:{}]+):([^{}]+)\}))", RE2::Latin1);
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece whole, alias, reference;
  std::size_t i = 0;
  // Each match consumes the input up to its end, so the matches come left to right without
  // overlapping, in the order the scanner must list them.
  while (RE2::FindAndConsume(&input, pattern, &whole, &alias, &reference)) {
    FUZZ_CHECK(i < found.size());
    const Placeholder& p = found[i++];
    FUZZ_CHECK(p.begin == static_cast<std::size_t>(whole.data() - text.data()));
    FUZZ_CHECK(p.end == p.begin + whole.size());
    FUZZ_CHECK(p.alias == std::string_view(alias.data(), alias.size()));
    FUZZ_CHECK(p.reference == std::string_view(reference.data(), reference.size()));
  }
  FUZZ_CHECK(i == found.size());

  // Splitting a reference never gives a longer name, and a non-empty key rebuilds the reference
  // exactly as name, colon, key.
  for (const Placeholder& p : found) {
    const SecretReference ref = splitReference(p.reference);
    FUZZ_CHECK(ref.name.size() <= p.reference.size());
    FUZZ_CHECK(ref.key.empty() ||
               p.reference == std::string(ref.name) + ":" + std::string(ref.key));
  }
  return 0;
}
