#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "token/templates.hpp"

namespace tessaline {

// A relay.* text with its placeholders (${ACCESSTOKEN}, ${FIXEDTOKEN},
// ${IP}) found once, at load: a request only fills them in. Filling in gives
// what substitute() and substituteURL() give for the same text.
class RelayTemplate {
 public:
  RelayTemplate() = default;
  explicit RelayTemplate(std::string text);

  // The text as written; what every request gets when it has no placeholders.
  const std::string& text() const { return text_; }
  bool constant() const { return pieces_.empty(); }

  std::string render(const RelayPlaceholders& vars) const;
  // Each value percent-encoded, as substituteURL() does.
  std::string renderURL(const RelayPlaceholders& vars) const;

 private:
  enum class Slot : std::uint8_t { text, accessToken, fixedToken, clientIP };
  // Pieces in order; a text piece is a range of text_. Empty when the text
  // holds no placeholder.
  struct Piece {
    Slot slot;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  template <class Put>
  std::string renderWith(const RelayPlaceholders& vars, const Put& put) const;

  std::string text_;
  std::vector<Piece> pieces_;
};

}  // namespace tessaline
