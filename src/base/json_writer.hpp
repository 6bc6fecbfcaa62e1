#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessaline {

// The one JSON writer of the program. Appends to a string; the caller writes
// members in the order it wants (sorted, for wire output). Strings are
// escaped as the standard encoder does: control characters, invalid UTF-8
// (as \ufffd), U+2028 and U+2029, and with `escapeHTML` also < > & as
// \u003c \u003e \u0026.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool escapeHTML = true) : out_(out), html_(escapeHTML) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& number(double v);
  JsonWriter& integer(int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A decoded JSON value, objects with their members in ascending name order.
  JsonWriter& value(const nlohmann::json& v);
  // Pre-encoded JSON text, written as it is.
  JsonWriter& raw(std::string_view json);

 private:
  void separate();
  std::string& out_;
  bool html_;
  bool needComma_ = false;
};

void appendJsonString(std::string& out, std::string_view s, bool escapeHTML);

}  // namespace tessaline
