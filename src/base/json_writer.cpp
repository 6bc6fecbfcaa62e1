/*
 * Writes JSON text directly into a caller's string. JsonWriter tracks only whether the next item
 * needs a comma before it, so the caller must balance begin and end calls and put a key before
 * each object member. value() walks a decoded nlohmann document through the same calls, and every
 * string and key goes through appendJsonString.
 */
#include "base/json_writer.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/number_text.hpp"
#include "base/text.hpp"

namespace tessaline {

void appendJsonString(std::string& out, std::string_view s, bool escapeHTML) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    // ASCII bytes are handled one at a time; anything from 0x80 on is decoded as a UTF-8 sequence
    // below.
    if (b < 0x80) {
      s.remove_prefix(1);
      switch (b) {
        case '"':
          out.append("\\\"");
          continue;
        case '\\':
          out.append("\\\\");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        default:
          break;
      }
      if (b < 0x20 || (escapeHTML && (b == '<' || b == '>' || b == '&'))) {
        out.append("\\u00");
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    DecodedRune d = decodeRune(s);
    if (!d.valid) {
      out.append("\\ufffd");
      s.remove_prefix(1);
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

// needComma_ is false right after an opening bracket or a key, so beginObject, key("a"),
// integer(1), key("b") writes {"a":1,"b".
void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k, html_);
  // The colon leaves needComma_ false so the member's value follows without a comma.
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s, html_);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  separate();
  out_.append(formatFloatJSON(v));
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  separate();
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // Member names are compared as byte strings, so the written order does not depend on how the
      // decoded object stores its members.
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      beginObject();
      for (const std::string* k : keys) {
        key(*k);
        value(v.at(*k));
      }
      return endObject();
    }
    case nlohmann::json::value_t::array:
      beginArray();
      for (const auto& item : v) value(item);
      return endArray();
    case nlohmann::json::value_t::string:
      return string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return boolean(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Decoded numbers are doubles, as the standard decoder gives them.
      return number(v.get<double>());
    // Null and any other kind of value are written as null.
    default:
      return null();
  }
}

}  // namespace tessaline
