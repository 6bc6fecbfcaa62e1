/*
 * Exposes the process_* families from one ProcessStats snapshot per collection. A fixed table maps
 * each family's name, help text and type to a field of the snapshot. collect reads the snapshot
 * once and emits one unlabelled sample for each field that holds a value.
 */
#include "ops/process_collector.hpp"

#include <optional>
#include <utility>

namespace tessaline {
namespace {

struct Family {
  const char* name;
  const char* help;
  MetricType type;
  // Member pointer to the optional field of ProcessStats that this family reads.
  std::optional<double> ProcessStats::*field;
};

// Listed in name order, and emitted in that order; only the CPU time is a counter.
constexpr Family kFamilies[] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
     MetricType::counter, &ProcessStats::cpuSeconds},
    {"process_max_fds", "Maximum number of open file descriptors.", MetricType::gauge,
     &ProcessStats::maxFds},
    {"process_open_fds", "Number of open file descriptors.", MetricType::gauge,
     &ProcessStats::openFds},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::gauge,
     &ProcessStats::residentMemoryBytes},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
     MetricType::gauge, &ProcessStats::startTimeSeconds},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::gauge,
     &ProcessStats::virtualMemoryBytes},
    {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
     MetricType::gauge, &ProcessStats::virtualMemoryMaxBytes},
};

}  // namespace

ProcessCollector::ProcessCollector(std::function<ProcessStats()> read) : read_(std::move(read)) {}

std::vector<std::string> ProcessCollector::familyNames() const {
  std::vector<std::string> names;
  for (const Family& f : kFamilies) names.emplace_back(f.name);
  return names;
}

void ProcessCollector::collect(std::vector<MetricFamily>& out) const {
  // read_ runs once per collect, so every family in a scrape comes from the same snapshot.
  const ProcessStats stats = read_();
  for (const Family& f : kFamilies) {
    const std::optional<double>& v = stats.*f.field;
    // An empty field emits no family at all, rather than a zero sample.
    if (!v) continue;
    MetricSample s;
    s.value = *v;
    out.push_back(MetricFamily{f.name, f.help, f.type, {std::move(s)}});
  }
}

}  // namespace tessaline
