#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ops/metric_family.hpp"
#include "ops/process_stats.hpp"

namespace tessaline {

// Statistics of the C++ runtime: "runtime_threads" (OS threads of the
// process) and "runtime_heap_allocated_bytes" (heap in use through the
// allocator), read at each scrape. A value the platform cannot give leaves
// its family out.
class RuntimeCollector : public Collector {
 public:
  explicit RuntimeCollector(std::function<RuntimeStats()> read = readRuntimeStats);
  std::vector<std::string> familyNames() const override;
  void collect(std::vector<MetricFamily>& out) const override;

 private:
  std::function<RuntimeStats()> read_;
};

}  // namespace tessaline
