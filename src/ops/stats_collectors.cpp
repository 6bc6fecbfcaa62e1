/*
 * Defines the constant family tables for the process and runtime collectors. Each collector is
 * built from its table and a reading function, and the shared StatsCollector then reads the
 * snapshot and builds the samples.
 */
#include "ops/stats_collectors.hpp"

namespace tessaline {
namespace {

// Static storage is required here: StatsCollector keeps only a span over this array, so the array
// must outlive every collector.
constexpr StatsFamily<ProcessStats> kProcessFamilies[] = {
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

// Each entry names the RuntimeStats field its gauge reads; families are emitted in this order.
constexpr StatsFamily<RuntimeStats> kRuntimeFamilies[] = {
    {"runtime_heap_allocated_bytes",
     "Heap memory in use through the C++ runtime's allocator (malloc and operator new) in bytes.",
     MetricType::gauge, &RuntimeStats::heapAllocatedBytes},
    {"runtime_threads", "Number of OS threads in the process.", MetricType::gauge,
     &RuntimeStats::threads},
};

}  // namespace

// The reading function is moved in, so a caller may supply fixed statistics in place of the /proc
// reads.
ProcessCollector::ProcessCollector(std::function<ProcessStats()> read)
    : StatsCollector(kProcessFamilies, std::move(read)) {}

RuntimeCollector::RuntimeCollector(std::function<RuntimeStats()> read)
    : StatsCollector(kRuntimeFamilies, std::move(read)) {}

}  // namespace tessaline
