// Form and JSON bodies with the query merged in: what goes upstream reads
// back as exactly the caller's values plus the query's plus the configured
// parameters (a form body as a form, a JSON body as JSON equal to the merged
// object), and a target URL's query likewise.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "relay/relay_body.hpp"

using namespace tessaline;

namespace {

// The configured parameters every merge must apply; "scope" holds a space, so the encoded output
// must escape it and read it back whole.
const RelayParameters kParameters = {{"client_id", "relay"}, {"scope", "read write"}};

// A name whose list is empty writes no pair, so it cannot come back from parsing the sent text;
// expected values drop such names before comparing.
QueryValues withoutEmpty(QueryValues v) {
  std::erase_if(v, [](const auto& entry) { return entry.second.empty(); });
  return v;
}

// Recurses through arrays and objects, replacing each number with its double value; applied to the
// parsed-back object before the comparison.
void numbersAsDoubles(nlohmann::json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) numbersAsDoubles(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  // 0 checks a form body, 1 a JSON body, 2 the query of a target URL.
  const unsigned format = in.choice(3);
  const QueryValues query = parseQuery(in.next()).values;
  const std::string_view body = in.rest();

  if (format == 0) {
    ParsedQuery parsed = parseQuery(body);
    // A malformed form body is passed in as no values at all.
    QueryValues form = parsed.malformed ? QueryValues{} : parsed.values;
    QueryValues expected = form;
    // Query values are appended after the body's: body "a=1" with query "a=2" expects a = [1, 2].
    for (const auto& [name, values] : query) {
      expected[name].insert(expected[name].end(), values.begin(), values.end());
    }
    // Configured parameters replace any caller value: a caller's "scope=x" ends as "read write"
    // alone.
    for (const auto& [name, value] : kParameters) expected[name] = {value};
    const std::string sent = mergedFormBody(form, query, kParameters);
    const ParsedQuery back = parseQuery(sent);
    FUZZ_CHECK(!back.malformed);
    FUZZ_CHECK(back.values == withoutEmpty(expected));
    return 0;
  }

  if (format == 1) {
    nlohmann::json object = decodeJsonObject(body);
    FUZZ_CHECK(object.is_object());
    nlohmann::json expected = object;
    // In JSON only a name's first query value is used, and it overwrites the body's member: query
    // "a=1&a=2" sets "a" to "1".
    for (const auto& [name, values] : query) {
      if (!values.empty()) expected[name] = values.front();
    }
    for (const auto& [name, value] : kParameters) expected[name] = value;
    auto sent = mergedJsonBody(object, query, kParameters);
    FUZZ_CHECK(sent.has_value());
    // Parsing without exceptions; a failure gives a discarded value, which the object check
    // rejects.
    nlohmann::json back = nlohmann::json::parse(*sent, nullptr, false);
    FUZZ_CHECK(back.is_object());
    for (const auto& [name, value] : kParameters) FUZZ_CHECK(back.value(name, "") == value);
    numbersAsDoubles(back);
    bool comparable = true;
    // dump throws on invalid UTF-8, and such an object cannot equal what was sent, so the
    // comparison is skipped.
    try {
      (void)expected.dump();  // strings of invalid UTF-8 are sent as U+FFFD
    } catch (const nlohmann::json::exception&) {
      comparable = false;
    }
    if (comparable) FUZZ_CHECK(back == expected);
    return 0;
  }

  boost::urls::url target("http://upstream.internal:8080/p?x=1&y=2&y=3");
  QueryValues expected = parseQuery(target.encoded_query()).values;
  // Here a query name replaces the target's values: query "y=9" leaves y = [9], not [2, 3, 9].
  for (const auto& [name, values] : query) expected[name] = values;
  for (const auto& [name, value] : kParameters) expected[name] = {value};
  mergeTargetQuery(target, query, kParameters);
  // Merging may change only the query: host, port and path stay and no fragment appears.
  FUZZ_CHECK(target.encoded_host_and_port() == "upstream.internal:8080");
  FUZZ_CHECK(target.encoded_path() == "/p");
  FUZZ_CHECK(!target.has_fragment());
  const ParsedQuery back = parseQuery(target.encoded_query());
  FUZZ_CHECK(!back.malformed);
  FUZZ_CHECK(back.values == withoutEmpty(expected));
  return 0;
}
