#include "ops/process_stats.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/exposition_text.hpp"
#include "ops/stats_collectors.hpp"

namespace tessaline {
namespace {

TEST(ProcessStats, ParsesProcStatWithAwkwardCommandName) {
  // Fields 14/15 utime/stime, 20 threads, 22 start time, 23 vsize, 24 rss.
  const std::string line =
      "4242 (we) ird (name) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 50 0 0 20 0 7 0 "
      "123456 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto s = parseProcStat(line);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->userTicks, 250);
  EXPECT_EQ(s->systemTicks, 50);
  EXPECT_EQ(s->threads, 7);
  EXPECT_EQ(s->startTicks, 123456);
  EXPECT_EQ(s->virtualBytes, 104857600);
  EXPECT_EQ(s->residentPages, 2560);

  for (const char* bad : {"", "4242 no parenthesis 1 2 3", "1 (x) S 1 2 3",
                          "1 (x) S 1 1 1 0 -1 0 0 0 0 0 x 50 0 0 20 0 7 0 1 2 3"}) {
    EXPECT_FALSE(parseProcStat(bad)) << bad;
  }
}

TEST(ProcessStats, ParsesBootTimeAndLimits) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_FALSE(parseBootTime("cpu 1 2 3\n"));

  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 1048576              files     \n"
      "Max address space         unlimited            unlimited            bytes     \n";
  ProcLimits l = parseProcLimits(limits);
  EXPECT_EQ(l.maxOpenFiles, 1024);
  EXPECT_EQ(l.maxAddressSpace, 18446744073709551615.0);
  EXPECT_FALSE(parseProcLimits("Limit Soft Hard\n").maxOpenFiles);
}

TEST(ProcessStats, CollectorsWriteTheConventionalFamilies) {
  ProcessStats stats;
  stats.cpuSeconds = 1.5;
  stats.residentMemoryBytes = 4194304;
  stats.virtualMemoryBytes = 1e8;
  stats.virtualMemoryMaxBytes = 18446744073709551615.0;
  stats.openFds = 9;
  stats.maxFds = 1024;
  // No start time: that family is left out.
  std::vector<MetricFamily> families;
  ProcessCollector([&] { return stats; }).collect(families);
  RuntimeCollector([] {
    return RuntimeStats{.threads = 3, .heapAllocatedBytes = {}};
  }).collect(families);
  std::string text;
  writeTextExposition(text, families);
  EXPECT_EQ(text,
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.5\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1024\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 9\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 4.194304e+06\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 1e+08\n"
            "# HELP process_virtual_memory_max_bytes Maximum amount of virtual memory available "
            "in bytes.\n"
            "# TYPE process_virtual_memory_max_bytes gauge\n"
            "process_virtual_memory_max_bytes 1.8446744073709552e+19\n"
            "# HELP runtime_threads Number of OS threads in the process.\n"
            "# TYPE runtime_threads gauge\n"
            "runtime_threads 3\n");
}

#if defined(__linux__)
TEST(ProcessStats, ReadsThisProcess) {
  const ProcessStats p = readProcessStats();
  ASSERT_TRUE(p.cpuSeconds && p.residentMemoryBytes && p.virtualMemoryBytes && p.openFds &&
              p.maxFds && p.startTimeSeconds && p.virtualMemoryMaxBytes);
  EXPECT_GE(*p.cpuSeconds, 0);
  EXPECT_GT(*p.residentMemoryBytes, 0);
  EXPECT_GE(*p.virtualMemoryBytes, *p.residentMemoryBytes);
  EXPECT_GE(*p.openFds, 3);  // at least the standard streams
  EXPECT_GE(*p.maxFds, *p.openFds);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started in the recent past (the boot time is whole seconds, ticks 1/100 s).
  EXPECT_LE(*p.startTimeSeconds, now + 2);
  EXPECT_GT(*p.startTimeSeconds, now - 3600);

  const RuntimeStats r = readRuntimeStats();
  ASSERT_TRUE(r.threads);
  EXPECT_GE(*r.threads, 1);
}
#endif

}  // namespace
}  // namespace tessaline
