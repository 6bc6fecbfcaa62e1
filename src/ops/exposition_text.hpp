#pragma once

#include <string>
#include <vector>

#include "ops/metric_family.hpp"

namespace tessaline {

// Appends the families in the Prometheus text exposition format, version
// 0.0.4, in the order given (MetricsRegistry::gather already sorts them):
// HELP and TYPE lines, then one line per sample; histograms as cumulative
// _bucket lines ending with le="+Inf", then _sum and _count.
void writeTextExposition(std::string& out, const std::vector<MetricFamily>& families);

// A sample value or bucket bound as the exposition writes it: "0", "1",
// "-1", "+Inf", "-Inf", "NaN", otherwise the shortest 'g' form ("1e+06").
std::string formatSampleValue(double v);

}  // namespace tessaline
