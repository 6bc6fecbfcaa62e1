/*
 * Exposes heap use and thread count as two gauges from one RuntimeStats snapshot per collection.
 * Each table entry points at the snapshot field that it reads.
 */
#include "ops/runtime_collector.hpp"

#include <optional>
#include <utility>

namespace tessaline {
namespace {

struct Family {
  const char* name;
  const char* help;
  std::optional<double> RuntimeStats::*field;
};

// Both families are gauges, so the entries carry no type and collect sets it.
constexpr Family kFamilies[] = {
    {"runtime_heap_allocated_bytes",
     "Heap memory in use through the C++ runtime's allocator (malloc and operator new) in bytes.",
     &RuntimeStats::heapAllocatedBytes},
    {"runtime_threads", "Number of OS threads in the process.", &RuntimeStats::threads},
};

}  // namespace

RuntimeCollector::RuntimeCollector(std::function<RuntimeStats()> read) : read_(std::move(read)) {}

std::vector<std::string> RuntimeCollector::familyNames() const {
  std::vector<std::string> names;
  for (const Family& f : kFamilies) names.emplace_back(f.name);
  return names;
}

void RuntimeCollector::collect(std::vector<MetricFamily>& out) const {
  const RuntimeStats stats = read_();
  for (const Family& f : kFamilies) {
    const std::optional<double>& v = stats.*f.field;
    // A field the platform leaves empty, such as heap use without glibc, drops its family from the
    // output.
    if (!v) continue;
    MetricSample s;
    s.value = *v;
    out.push_back(MetricFamily{f.name, f.help, MetricType::gauge, {std::move(s)}});
  }
}

}  // namespace tessaline
