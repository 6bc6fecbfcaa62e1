#pragma once

#include <string>
#include <string_view>

#include "ops/metrics_registry.hpp"

namespace tessaline {

// Content type of the text exposition served on the metrics path.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The body of a metrics response: every family of the registry in the text
// exposition format.
std::string renderMetrics(const MetricsRegistry& registry);

}  // namespace tessaline
