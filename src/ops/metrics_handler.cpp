/*
 * Renders every family the registry gathers, already sorted, into one text exposition string.
 */
#include "ops/metrics_handler.hpp"

#include "ops/exposition_text.hpp"

namespace tessaline {

std::string renderMetrics(const MetricsRegistry& registry) {
  std::string out;
  writeTextExposition(out, registry.gather());
  return out;
}

}  // namespace tessaline
