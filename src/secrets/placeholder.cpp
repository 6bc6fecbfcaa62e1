#include "secrets/placeholder.hpp"

namespace tessaline {

namespace {

// The length of the placeholder starting at text[pos] ("${" already seen),
// or 0 when none starts there. Neither part can hold the character that ends
// it, so the first terminator decides: no backtracking is needed.
std::size_t placeholderAt(std::string_view text, std::size_t pos, Placeholder& out) {
  std::size_t i = pos + 2;
  const std::size_t aliasBegin = i;
  while (i < text.size() && text[i] != ':' && text[i] != '{' && text[i] != '}') ++i;
  if (i == aliasBegin || i == text.size() || text[i] != ':') return 0;
  const std::size_t colon = i++;
  const std::size_t refBegin = i;
  while (i < text.size() && text[i] != '{' && text[i] != '}') ++i;
  if (i == refBegin || i == text.size() || text[i] != '}') return 0;
  out.begin = pos;
  out.end = i + 1;
  out.alias = text.substr(aliasBegin, colon - aliasBegin);
  out.reference = text.substr(refBegin, i - refBegin);
  return out.end - pos;
}

}  // namespace

std::vector<Placeholder> findPlaceholders(std::string_view text) {
  std::vector<Placeholder> found;
  std::size_t pos = 0;
  while ((pos = text.find("${", pos)) != std::string_view::npos) {
    Placeholder p;
    if (std::size_t len = placeholderAt(text, pos, p); len > 0) {
      found.push_back(p);
      pos += len;
    } else {
      ++pos;
    }
  }
  return found;
}

SecretReference splitReference(std::string_view reference) {
  std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return {reference, {}};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

}  // namespace tessaline
