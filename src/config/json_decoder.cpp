/*
 * Turns the raw text of one free-form claim value into an nlohmann::json tree, using a stack of
 * open containers instead of recursion. It only sees text the scanner already accepted, so it
 * trusts the token order and just tracks where the next value goes.
 */
#include "config/json_decoder.hpp"

namespace tessaline::config_decoding {

// Builds a generic JSON value from scanned text without recursion.
Result<nlohmann::json> Decoder::buildValue(std::string_view raw) const {
  nlohmann::json root;
  // These pointers stay valid because values are only added to the innermost open container, never
  // to an ancestor while a child is still open.
  std::vector<nlohmann::json*> open;
  std::string key;
  bool wantKey = false;
  bool done = false;
  // Stores v as the root when nothing is open, appends it to an open array, or sets it under the
  // last key read for an open object.
  auto place = [&](nlohmann::json v) -> nlohmann::json& {
    if (open.empty()) {
      root = std::move(v);
      done = true;
      return root;
    }
    nlohmann::json& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    nlohmann::json& slot = top[key];
    slot = std::move(v);
    return slot;
  };
  std::size_t p = 0;
  while (!done && p < raw.size()) {
    p = skipSpace(raw, p);
    if (p >= raw.size()) break;
    char c = raw[p];
    switch (c) {
      case '{':
      case '[':
        if (open.size() >= maxClaimsDepth) {
          return fail("login.jwt_claims values must not nest more than " +
                      std::to_string(maxClaimsDepth) + " levels deep");
        }
        open.push_back(&place(c == '{' ? nlohmann::json::object() : nlohmann::json::array()));
        done = false;
        wantKey = c == '{';
        ++p;
        break;
      case '}':
      case ']':
        open.pop_back();
        done = open.empty();
        ++p;
        break;
      case ',':
        wantKey = open.back()->is_object();
        ++p;
        break;
      case ':':
        ++p;
        break;
      case '"': {
        std::size_t end = jsonscan::stringEnd(raw, p);
        std::string text = jsonscan::unquote(raw.substr(p, end - p));
        if (wantKey) {
          key = std::move(text);
          wantKey = false;
        } else {
          place(std::move(text));
        }
        p = end;
        break;
      }
      default: {
        std::size_t end = jsonscan::valueEnd(raw, p);
        std::string lit(raw.substr(p, end - p));
        p = end;
        if (lit == "true" || lit == "false") {
          place(lit == "true");
        } else if (lit == "null") {
          place(nullptr);
        } else {
          // Numbers become doubles; one that overflows, such as 1e400, comes back infinite and is
          // refused.
          double v = std::strtod(lit.c_str(), nullptr);
          if (std::isinf(v)) return fail(typeError("number " + lit, "float64"));
          place(v);
        }
        break;
      }
    }
  }
  return root;
}

}  // namespace tessaline::config_decoding
