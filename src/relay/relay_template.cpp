/*
 * Splits a relay template into literal ranges and placeholder slots once, in the constructor, so
 * that render() and renderURL() only walk the stored pieces and append values. Both renderers
 * share renderWith() and differ only in whether a value is appended as it is or percent-encoded. A
 * text with no recognised placeholder keeps no pieces and is returned as written.
 */
#include "relay/relay_template.hpp"

#include <optional>

#include "base/text.hpp"

namespace tessaline {

namespace {

// The slots a name fills; nothing for a name that stays as written.
template <class Slot>
std::optional<Slot> slotNamed(std::string_view name) {
  // Names match exactly and case-sensitively, so "${ip}" or "${ IP }" stays as literal text.
  if (name == "ACCESSTOKEN") return Slot::accessToken;
  if (name == "FIXEDTOKEN") return Slot::fixedToken;
  if (name == "IP") return Slot::clientIP;
  return std::nullopt;
}

}  // namespace

// The scan of substitute(): "${" up to the next '}', one pass, "${}" and an
// unclosed "${" left as they are.
RelayTemplate::RelayTemplate(std::string text) : text_(std::move(text)) {
  const std::string_view t = text_;
  auto literal = [&](std::size_t from, std::size_t to) {
    if (to > from) {
      pieces_.push_back(Piece{Slot::text, from, to - from});
    }
  };
  bool filled = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t start = t.find("${", pos);
    if (start == std::string_view::npos) break;
    const std::size_t close = t.find('}', start + 2);
    if (close == std::string_view::npos) break;
    if (close == start + 2) {
      // Steps only past the '$', so "${}${IP}" still finds the "${" that follows.
      pos = start + 1;
      continue;
    }
    // An unknown name stays in the literal run because copied does not move, and the scan resumes
    // after its '}'. For example, "a${IP}b" gives text "a", clientIP, then text "b".
    if (auto slot = slotNamed<Slot>(t.substr(start + 2, close - start - 2))) {
      literal(copied, start);
      pieces_.push_back(Piece{*slot, 0, 0});
      copied = close + 1;
      filled = true;
    }
    pos = close + 1;
  }
  literal(copied, t.size());
  // Literal-only pieces are dropped too, so constant() holds and render returns text_ unchanged.
  if (!filled) pieces_.clear();
}

template <class Put>
std::string RelayTemplate::renderWith(const RelayPlaceholders& vars, const Put& put) const {
  std::string out;
  out.reserve(text_.size());
  for (const Piece& p : pieces_) {
    switch (p.slot) {
      case Slot::text:
        out.append(text_, p.offset, p.length);
        break;
      case Slot::accessToken:
        put(out, vars.accessToken);
        break;
      case Slot::fixedToken:
        put(out, vars.fixedToken);
        break;
      case Slot::clientIP:
        put(out, vars.clientIP);
        break;
    }
  }
  return out;
}

std::string RelayTemplate::render(const RelayPlaceholders& vars) const {
  if (constant()) return text_;
  return renderWith(vars, [](std::string& out, std::string_view v) { out.append(v); });
}

std::string RelayTemplate::renderURL(const RelayPlaceholders& vars) const {
  if (constant()) return text_;
  return renderWith(vars,
                    [](std::string& out, std::string_view v) { out.append(percentEncode(v)); });
}

}  // namespace tessaline
