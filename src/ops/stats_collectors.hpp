#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ops/metric_family.hpp"
#include "ops/process_stats.hpp"

namespace tessaline {

// One family read from a field of a statistics snapshot.
template <typename Stats>
struct StatsFamily {
  const char* name;
  const char* help;
  MetricType type;
  std::optional<double> Stats::*field;
};

// Families read afresh from one snapshot at each scrape. A value the platform
// cannot give leaves its family out.
template <typename Stats>
class StatsCollector : public Collector {
 public:
  StatsCollector(std::span<const StatsFamily<Stats>> families, std::function<Stats()> read)
      : families_(families), read_(std::move(read)) {}

  std::vector<std::string> familyNames() const override {
    std::vector<std::string> names;
    for (const auto& f : families_) names.emplace_back(f.name);
    return names;
  }

  void collect(std::vector<MetricFamily>& out) const override {
    const Stats stats = read_();
    for (const auto& f : families_) {
      const std::optional<double>& v = stats.*f.field;
      if (!v) continue;
      MetricSample s;
      s.value = *v;
      out.push_back(MetricFamily{f.name, f.help, f.type, {std::move(s)}});
    }
  }

 private:
  std::span<const StatsFamily<Stats>> families_;
  std::function<Stats()> read_;
};

// The conventional process_* families (CPU time, memory, file descriptors,
// start time).
class ProcessCollector final : public StatsCollector<ProcessStats> {
 public:
  explicit ProcessCollector(std::function<ProcessStats()> read = readProcessStats);
};

// Statistics of the C++ runtime: "runtime_threads" (OS threads of the
// process) and "runtime_heap_allocated_bytes" (heap in use through the
// allocator).
class RuntimeCollector final : public StatsCollector<RuntimeStats> {
 public:
  explicit RuntimeCollector(std::function<RuntimeStats()> read = readRuntimeStats);
};

}  // namespace tessaline
