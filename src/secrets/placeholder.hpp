#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessaline {

// One secret placeholder "${alias:reference}" inside a text: the alias has
// no colon or brace, the reference no brace; both are non-empty.
struct Placeholder {
  std::size_t begin = 0;  // offset of "${"
  std::size_t end = 0;    // offset just after "}"
  std::string_view alias;
  std::string_view reference;
};

// Every placeholder of `text`, left to right, without overlap (as the
// pattern \$\{([^:{}]+):([^{}]+)\} finds them).
std::vector<Placeholder> findPlaceholders(std::string_view text);

// A reference split at its first colon: the secret's name and the key of a
// member of it (empty for the whole secret). Nothing is trimmed.
struct SecretReference {
  std::string_view name;
  std::string_view key;
};
SecretReference splitReference(std::string_view reference);

}  // namespace tessaline
