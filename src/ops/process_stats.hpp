#pragma once

#include <optional>
#include <string_view>

namespace tessaline {

// Statistics of the running process, read from the operating system at each
// scrape. Every value the platform cannot give stays empty and its metric is
// left out of the exposition.
struct ProcessStats {
  std::optional<double> cpuSeconds;  // user + system
  std::optional<double> residentMemoryBytes;
  std::optional<double> virtualMemoryBytes;
  std::optional<double> virtualMemoryMaxBytes;  // soft limit of the address space
  std::optional<double> openFds;
  std::optional<double> maxFds;            // soft limit of open files
  std::optional<double> startTimeSeconds;  // Unix time
};
ProcessStats readProcessStats();

// Statistics of the language runtime inside the process.
struct RuntimeStats {
  std::optional<double> threads;
  std::optional<double> heapAllocatedBytes;  // in use through malloc and operator new
};
RuntimeStats readRuntimeStats();

// Parsers of the Linux /proc texts, apart from the file reads so that they can
// be tested on fixed inputs.
struct ProcStat {
  double userTicks = 0;
  double systemTicks = 0;
  double startTicks = 0;  // since boot
  double virtualBytes = 0;
  double residentPages = 0;
  double threads = 0;
};
// /proc/<pid>/stat; the command name may hold spaces and parentheses.
std::optional<ProcStat> parseProcStat(std::string_view text);
// The "btime" line of /proc/stat: boot time in Unix seconds.
std::optional<double> parseBootTime(std::string_view text);
// Soft limits of /proc/<pid>/limits; "unlimited" is the largest 64-bit value.
struct ProcLimits {
  std::optional<double> maxOpenFiles;
  std::optional<double> maxAddressSpace;
};
ProcLimits parseProcLimits(std::string_view text);

}  // namespace tessaline
