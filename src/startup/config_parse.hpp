#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// Changes a freshly decoded record before it is checked (the command-line
// overrides of the log settings).
using ConfigOverrides = std::function<void(Config&)>;

// Decodes, overrides, checks, defaults and normalises one configuration.
// Every call returns a new record; the bytes are only read, so the same
// bytes may be loaded again later (secrets re-fetch).
Result<std::shared_ptr<Config>> parseConfig(std::string_view bytes,
                                            const ConfigOverrides& overrides);

}  // namespace tessaline
