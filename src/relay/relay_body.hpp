#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/query.hpp"

namespace tessaline {

// A caller's JSON body as the relay reads it: an object, numbers as
// double-precision values (as the upstream would see them after a round
// through a JSON number). Anything else (not JSON, not an object, nested
// deeper than 10000 levels) gives an empty object.
nlohmann::json decodeJsonObject(std::string_view body);

// relay.parameters with their values' placeholders already replaced.
using RelayParameters = std::map<std::string, std::string>;

// The form body sent upstream: the caller's form with the query's values
// appended to those of the same name, then the parameters, each replacing
// every value of its name.
std::string mergedFormBody(QueryValues form, const QueryValues& query,
                           const RelayParameters& parameters);

// The JSON body sent upstream: the caller's object with the first value of
// each query name and then the parameters set as string members; members in
// ascending name order.
Result<std::string> mergedJsonBody(nlohmann::json object, const QueryValues& query,
                                   const RelayParameters& parameters);

// The target URL's query for a request whose body is left alone: the URL's
// own query, each name the caller's query holds replaced by the caller's
// values, then the parameters; no query at all when that leaves nothing.
void mergeTargetQuery(boost::urls::url& target, QueryValues query,
                      const RelayParameters& parameters);

}  // namespace tessaline
