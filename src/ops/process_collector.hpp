#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ops/metric_family.hpp"
#include "ops/process_stats.hpp"

namespace tessaline {

// The conventional process_* families (CPU time, memory, file descriptors,
// start time), read afresh at each scrape. A value the platform cannot give
// leaves its family out.
class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(std::function<ProcessStats()> read = readProcessStats);
  std::vector<std::string> familyNames() const override;
  void collect(std::vector<MetricFamily>& out) const override;

 private:
  std::function<ProcessStats()> read_;
};

}  // namespace tessaline
