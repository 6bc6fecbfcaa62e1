#include "relay/relay_body.hpp"

#include <cstdint>

#include "base/json_writer.hpp"

namespace tessaline {

namespace {

// Deepest nesting of arrays and objects accepted in a caller's JSON body, as
// the standard decoder allows; deeper text counts as invalid. Decoding,
// number conversion and encoding recurse per level, so a body of nothing but
// brackets must not reach them.
constexpr std::size_t kMaxJsonNesting = 10000;

bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Integers of a decoded body are carried as double-precision values, as the
// upstream would see them after a round through a JSON number.
void numbersAsDoubles(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                               : static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_structured()) {
    for (auto& item : v) numbersAsDoubles(item);
  }
}

}  // namespace

nlohmann::json decodeJsonObject(std::string_view body) {
  if (body.empty() || nestsTooDeep(body)) return nlohmann::json::object();
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nlohmann::json::object();
  numbersAsDoubles(v);
  return v;
}

std::string mergedFormBody(QueryValues form, const QueryValues& query,
                           const RelayParameters& parameters) {
  for (const auto& [name, values] : query) {
    auto& into = form[name];
    into.insert(into.end(), values.begin(), values.end());
  }
  for (const auto& [name, value] : parameters) form[name] = {value};
  return encodeQuery(form);
}

Result<std::string> mergedJsonBody(nlohmann::json object, const QueryValues& query,
                                   const RelayParameters& parameters) {
  for (const auto& [name, values] : query) {
    if (!values.empty()) object[name] = values.front();
  }
  for (const auto& [name, value] : parameters) object[name] = value;
  std::string encoded;
  try {
    JsonWriter(encoded).value(object);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return encoded;
}

void mergeTargetQuery(boost::urls::url& target, QueryValues query,
                      const RelayParameters& parameters) {
  // Nothing to merge and nothing to remove, as for most requests.
  if (!target.has_query() && query.empty() && parameters.empty()) return;
  QueryValues merged = parseQuery(target.encoded_query()).values;
  for (auto& [name, values] : query) merged[name] = std::move(values);
  for (const auto& [name, value] : parameters) merged[name] = {value};
  if (merged.empty()) {
    target.remove_query();
  } else {
    target.set_encoded_query(encodeQuery(merged));
  }
}

}  // namespace tessaline
