#pragma once

// The strict decoder under the configuration file's records: what reads
// values and walks objects, and the declaration of the records' schemas.
// Only the configuration's decoding includes this.

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/json_scan.hpp"

namespace tessaline::config_decoding {

using jsonscan::skipSpace;

// The claims are the one free-form structure kept after loading; later
// stages copy and write them recursively, so their nesting is bounded well
// below the document's own limit.
inline constexpr std::size_t maxClaimsDepth = 100;

class Decoder;

template <typename R>
struct Field {
  std::string_view name;
  std::function<Status(Decoder&, R&)> decode;
};

template <typename R>
using FieldList = std::vector<Field<R>>;

// The closed records of the file: their name in messages and their keys.
template <typename R>
struct Schema;

template <typename R>
concept HasSchema = requires {
  Schema<R>::name;
};

// Walks text that jsonscan::scanValue accepted, value by value, into the
// records. Stops at the first fault, which is the first in document order.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  std::size_t pos = 0;

  char at() const { return pos < s_.size() ? s_[pos] : '\0'; }

  // The raw text of the value at `pos`, which is skipped.
  std::string_view take() {
    std::size_t end = jsonscan::valueEnd(s_, pos);
    std::string_view raw = s_.substr(pos, end - pos);
    pos = end;
    return raw;
  }

  // What the value at `pos` is, as the messages name it.
  std::string_view kindName() const {
    switch (at()) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  Error typeError(std::string_view value, std::string_view type) const {
    std::string text = "json: cannot unmarshal " + std::string(value);
    if (path_.empty()) {
      text += " into Go value of type ";
    } else {
      text += " into Go struct field " + std::string(structName_) + ".";
      for (std::size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) text += '.';
        text += path_[i];
      }
      text += " of type ";
    }
    return Error(text + std::string(type));
  }

  // Fails for the value at `pos` (which is skipped) not being of `type`.
  std::unexpected<Error> mismatch(std::string_view type) {
    Error err = typeError(kindName(), type);
    take();
    return fail(err);
  }

  bool skipNull() {
    if (at() != 'n') return false;
    pos += 4;
    return true;
  }

  // Calls `f(key)` for every member of the object at `pos`; `f` consumes the
  // member's value.
  template <typename F>
  Status forEachMember(F&& f) {
    pos = skipSpace(s_, pos + 1);
    if (at() == '}') {
      ++pos;
      return {};
    }
    for (;;) {
      pos = skipSpace(s_, pos);
      std::size_t keyEnd = jsonscan::stringEnd(s_, pos);
      std::string key = jsonscan::unquote(s_.substr(pos, keyEnd - pos));
      pos = skipSpace(s_, keyEnd) + 1;  // past ':'
      pos = skipSpace(s_, pos);
      if (auto st = f(key); !st) return st;
      pos = skipSpace(s_, pos);
      if (at() != ',') break;
      ++pos;
    }
    ++pos;  // past '}'
    return {};
  }

  template <typename F>
  Status forEachElement(F&& f) {
    pos = skipSpace(s_, pos + 1);
    if (at() == ']') {
      ++pos;
      return {};
    }
    for (;;) {
      pos = skipSpace(s_, pos);
      if (auto st = f(); !st) return st;
      pos = skipSpace(s_, pos);
      if (at() != ',') break;
      ++pos;
    }
    ++pos;  // past ']'
    return {};
  }

  template <typename R>
  Status decodeRecord(R& rec, const FieldList<R>& fields, std::string_view name) {
    if (skipNull()) return {};
    if (at() != '{') return mismatch(name);
    return forEachMember([&](const std::string& key) -> Status {
      const Field<R>* found = nullptr;
      for (const auto& f : fields) {
        if (f.name == key) {
          found = &f;
          break;
        }
      }
      if (found == nullptr) {
        for (const auto& f : fields) {
          if (equalFoldAscii(f.name, key)) {
            found = &f;
            break;
          }
        }
      }
      if (found == nullptr) {
        take();
        return fail("json: unknown field " + quote(key));
      }
      std::string_view outerStruct = structName_;
      structName_ = name;
      path_.push_back(found->name);
      Status st = found->decode(*this, rec);
      path_.pop_back();
      structName_ = outerStruct;
      return st;
    });
  }

  template <HasSchema R>
  Status decode(R& rec) {
    return decodeRecord(rec, Schema<R>::fields(), Schema<R>::name);
  }

  template <HasSchema R>
  Status decode(std::optional<R>& rec) {
    if (skipNull()) {
      rec.reset();
      return {};
    }
    if (at() != '{') return mismatch(Schema<R>::name);
    if (!rec) rec.emplace();
    return decode(*rec);
  }

  Status decode(std::string& out) {
    if (skipNull()) return {};
    if (at() != '"') return mismatch("string");
    out = jsonscan::unquote(take());
    return {};
  }

  Status decode(int64_t& out) {
    if (skipNull()) return {};
    char c = at();
    if (c != '-' && (c < '0' || c > '9')) return mismatch("int64");
    std::string_view lit = take();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (ec != std::errc() || end != lit.data() + lit.size()) {
      return fail(typeError("number " + std::string(lit), "int64"));
    }
    out = v;
    return {};
  }

  Status decode(std::optional<int64_t>& out) {
    if (skipNull()) {
      out.reset();
      return {};
    }
    int64_t v = 0;
    if (auto st = decode(v); !st) return st;
    out = v;
    return {};
  }

  Status decode(double& out) {
    if (skipNull()) return {};
    char c = at();
    if (c != '-' && (c < '0' || c > '9')) return mismatch("float64");
    std::string lit(take());
    double v = std::strtod(lit.c_str(), nullptr);
    if (std::isinf(v)) return fail(typeError("number " + lit, "float64"));
    out = v;
    return {};
  }

  Status decode(bool& out) {
    if (skipNull()) return {};
    if (at() != 't' && at() != 'f') return mismatch("bool");
    out = take() == "true";
    return {};
  }

  Status decode(std::optional<bool>& out) {
    if (skipNull()) {
      out.reset();
      return {};
    }
    bool v = false;
    if (auto st = decode(v); !st) return st;
    out = v;
    return {};
  }

  Status decode(std::vector<std::string>& out) {
    if (skipNull()) {
      out.clear();
      return {};
    }
    if (at() != '[') return mismatch("[]string");
    out.clear();
    return forEachElement([&]() -> Status {
      out.emplace_back();
      return decode(out.back());
    });
  }

  Status decode(StringMap& out) {
    if (skipNull()) {
      out.clear();
      return {};
    }
    if (at() != '{') return mismatch("map[string]string");
    return forEachMember([&](const std::string& key) -> Status {
      std::string value;
      if (auto st = decode(value); !st) return st;
      out[key] = std::move(value);
      return {};
    });
  }

  // Free-form claims: members of any JSON kind; numbers become doubles, as
  // they do for the standard decoder's generic maps.
  Status decode(nlohmann::json& out) {
    if (skipNull()) {
      out = nlohmann::json();
      return {};
    }
    if (at() != '{') return mismatch("map[string]interface {}");
    if (!out.is_object()) out = nlohmann::json::object();
    return forEachMember([&](const std::string& key) -> Status {
      auto value = buildValue(take());
      if (!value) return fail(value.error());
      out[key] = std::move(*value);
      return {};
    });
  }

  Status decode(std::map<std::string, std::optional<SecretsManagerConfig>>& out);

 private:
  Result<nlohmann::json> buildValue(std::string_view raw) const;

  std::string_view s_;
  std::vector<std::string_view> path_;
  std::string_view structName_;
};

template <typename R, typename T>
Field<R> field(std::string_view name, T R::*member) {
  return {name, [member](Decoder& d, R& r) { return d.decode(r.*member); }};
}

}  // namespace tessaline::config_decoding
