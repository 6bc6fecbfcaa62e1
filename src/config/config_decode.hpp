#pragma once

#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// Strictly decodes the JSON value at the start of `text` into `cfg` (which
// should be freshly zeroed): keys are matched exactly or else ignoring ASCII
// case, unknown keys are refused at every depth except inside the open maps
// (secrets_managers aliases, headers, parameters, jwt_claims), integers must
// be JSON integers within int64, and a JSON null leaves a field as it is
// (clears an optional one). Returns the offset just past the value; bytes
// after it are not examined. Messages follow the standard Go decoder
// ("json: unknown field \"foo\"", "json: cannot unmarshal string into Go
// struct field Config.port of type int64"); a syntax error anywhere in the
// value is reported before any other fault.
Result<std::size_t> decodeConfig(std::string_view text, Config& cfg);

// Decodes one "secrets_managers" entry (a JSON object with "type" and that
// type's keys at the same level); fails with "unknown secret manager type:
// <type>" for any type but the three known ones, compared exactly.
Status decodeSecretsManager(std::string_view entry, SecretsManagerConfig& out);

}  // namespace tessaline
