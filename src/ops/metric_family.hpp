#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

// What a scrape sees: plain snapshots of the metric families, taken from the
// live metrics at collection time and handed to the exposition writer.

enum class MetricType { counter, gauge, histogram };

struct LabelPair {
  std::string name;
  std::string value;
};

struct HistogramSnapshot {
  // Finite upper bounds in increasing order; the +Inf bucket is implicit and
  // holds `count`.
  std::vector<double> upperBounds;
  // Cumulative count of observations <= upperBounds[i].
  std::vector<std::uint64_t> cumulativeCounts;
  double sum = 0;
  std::uint64_t count = 0;
};

struct MetricSample {
  std::vector<LabelPair> labels;
  double value = 0;  // counters and gauges
  std::optional<HistogramSnapshot> histogram;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::gauge;
  std::vector<MetricSample> samples;
};

// Anything that contributes families to a scrape. `familyNames` is fixed for
// the collector's lifetime and lets the registry refuse a second family of the
// same name; `collect` appends the current snapshots and may be called from
// any thread.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<std::string> familyNames() const = 0;
  virtual void collect(std::vector<MetricFamily>& out) const = 0;
};

}  // namespace tessaline
