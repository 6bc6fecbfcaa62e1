// The JSON readers (the configuration's checker and the decoder of token
// answers and request bodies) and the writer: valid JSON that the decoder
// accepts the checker accepts too, ending at the same byte; every value the
// decoder gives is written as JSON that reads back equal; and any string,
// valid UTF-8 or not, is written as a JSON string that reads back.
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "config/json_scan.hpp"
#include "fuzz_check.hpp"

using namespace tessaline;

namespace {

// Numbers as the relay carries them: doubles.
void numbersAsDoubles(nlohmann::json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) numbersAsDoubles(item);
  }
}

std::size_t depth(std::string_view text) {
  std::size_t d = 0, most = 0;
  for (char c : text) {
    if (c == '[' || c == '{') most = std::max(most, ++d);
    if ((c == ']' || c == '}') && d > 0) --d;
  }
  return most;
}

bool validUtf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto scanned = jsonscan::scanValue(text);
  // The readers walk a whole accepted text: the value and white space after it.
  if (scanned && jsonscan::skipSpace(text, *scanned) == text.size()) {
    const std::size_t start = jsonscan::skipSpace(text, 0);
    FUZZ_CHECK(*scanned > start && *scanned <= text.size());
    FUZZ_CHECK(jsonscan::valueEnd(text, start) == *scanned);
    if (text[start] == '"') {
      FUZZ_CHECK(jsonscan::stringEnd(text, start) == *scanned);
      (void)jsonscan::unquote(text.substr(start, *scanned - start));
    }
  }

  // The decoders of outside JSON bound the depth before decoding.
  if (depth(text) > 200) return 0;
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  // (The decoder stops at a NUL byte; the checker reads on and refuses it.)
  if (!v.is_discarded() && text.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(scanned.has_value());
    FUZZ_CHECK(jsonscan::skipSpace(text, *scanned) == text.size());
    numbersAsDoubles(v);
    std::string written;
    JsonWriter(written).value(v);
    nlohmann::json back = nlohmann::json::parse(written, nullptr, false);
    FUZZ_CHECK(!back.is_discarded());
    numbersAsDoubles(back);
    FUZZ_CHECK(back == v);
  }

  std::string quoted;
  appendJsonString(quoted, text, true);
  nlohmann::json s = nlohmann::json::parse(quoted, nullptr, false);
  FUZZ_CHECK(s.is_string());
  FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos);
  if (validUtf8(text)) FUZZ_CHECK(s.get<std::string>() == text);
  return 0;
}
