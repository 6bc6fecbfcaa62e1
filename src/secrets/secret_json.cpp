/*
 * Parses secret text as strict JSON and writes values back compactly, rejecting non-finite numbers
 * in both directions.
 */
#include "secrets/secret_json.hpp"

#include <cmath>

#include "base/json_writer.hpp"
#include "config/json_scan.hpp"

namespace tessaline {

namespace {

// Only floating values can be non-finite. Arrays and objects are searched depth-first, and the
// first such value found is reported.
Status checkFinite(const nlohmann::json& value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) {
      return fail(std::string("json: unsupported value: ") +
                  (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
  } else if (value.is_structured()) {
    for (const nlohmann::json& element : value) {
      if (auto st = checkFinite(element); !st) return st;
    }
  }
  return {};
}

}  // namespace

Result<nlohmann::json> parseSecretJson(std::string_view text) {
  // The bounded scan runs before the full decode, so over-deep nesting is refused before anything
  // recurses over it.
  auto end = jsonscan::scanValue(text, kMaxSecretJsonDepth);
  if (!end) return fail(end.error());
  std::size_t rest = jsonscan::skipSpace(text, *end);
  if (rest != text.size()) {
    // Only the first stray character is named, not the text around it.
    return fail("invalid character " + jsonscan::quoteChar(static_cast<unsigned char>(text[rest])) +
                " after top-level value");
  }
  // With exceptions off, any syntax error yields a discarded value rather than a throw.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("invalid JSON");
  // A number beyond the range of a double decodes as infinity; the standard
  // decoder refuses it.
  if (auto st = checkFinite(value); !st) return fail("number out of range");
  return value;
}

Result<std::string> compactJson(const nlohmann::json& value) {
  if (auto st = checkFinite(value); !st) return fail(st.error());
  std::string out;
  JsonWriter(out).value(value);
  return out;
}

}  // namespace tessaline
