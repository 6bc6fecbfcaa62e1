/*
 * Reads process and runtime statistics from Linux /proc files and the glibc allocator. The parsing
 * is kept in functions that take plain text. readProcessStats combines /proc/self/stat with the
 * tick rate and page size, /proc/stat for the boot time, /proc/self/limits, and a count of
 * /proc/self/fd. Any file that cannot be read or parsed leaves its fields empty, and on other
 * platforms all fields stay empty.
 */
#include "ops/process_stats.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_read.hpp"

#if defined(__linux__)
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessaline {
namespace {

// Runs of spaces, tabs and newlines collapse, so no field is empty: " 12  34\n" gives {"12",
// "34"}.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts only a whole unsigned decimal number. A sign, a fraction, trailing text, an empty string
// or a value beyond 64 bits all yield empty.
std::optional<double> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

std::optional<double> parseLimit(std::string_view s) {
  if (s == "unlimited") return static_cast<double>(UINT64_MAX);
  return parseNumber(s);
}

#if defined(__linux__)
std::optional<std::string> readFile(const char* path) {
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<double> countOpenFds() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  double n = 0;
  // An error during iteration throws away the partial count instead of reporting too few
  // descriptors.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  if (ec) return std::nullopt;
  return n;
}
#endif

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // The command name sits in parentheses and may contain anything, so the
  // fields start after the last closing parenthesis, with the state (field 3).
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = fields(text.substr(close + 1));
  // Field n of the line is f[n - 3].
  constexpr std::size_t utime = 14 - 3, stime = 15 - 3, threads = 20 - 3, start = 22 - 3,
                        vsize = 23 - 3, rss = 24 - 3;
  // rss, field 24, is the highest index used, so at least 22 fields must follow the name.
  if (f.size() <= rss) return std::nullopt;
  ProcStat s;
  const auto u = parseNumber(f[utime]), sy = parseNumber(f[stime]), t = parseNumber(f[threads]),
             st = parseNumber(f[start]), vs = parseNumber(f[vsize]), rs = parseNumber(f[rss]);
  // If any of the six fields fails to parse, the whole line is rejected; nothing is filled in
  // part.
  if (!u || !sy || !t || !st || !vs || !rs) return std::nullopt;
  s.userTicks = *u;
  s.systemTicks = *sy;
  s.threads = *t;
  s.startTicks = *st;
  s.virtualBytes = *vs;
  s.residentPages = *rs;
  return s;
}

std::optional<double> parseBootTime(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = fields(text.substr(pos, end - pos));
    // Only a line of exactly two fields that starts with btime counts. The first such line
    // decides, even if its number fails to parse.
    if (f.size() == 2 && f[0] == "btime") return parseNumber(f[1]);
    pos = end + 1;
  }
  return std::nullopt;
}

ProcLimits parseProcLimits(std::string_view text) {
  ProcLimits limits;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // "Max open files            1024                 1048576              files"
    auto softLimit = [&](std::string_view name) -> std::optional<double> {
      if (!line.starts_with(name)) return std::nullopt;
      const std::vector<std::string_view> f = fields(line.substr(name.size()));
      if (f.empty()) return std::nullopt;
      return parseLimit(f[0]);
    };
    // Only the first field after the name, the soft limit, is read; a later matching line replaces
    // an earlier one.
    if (auto v = softLimit("Max open files")) limits.maxOpenFiles = v;
    if (auto v = softLimit("Max address space")) limits.maxAddressSpace = v;
  }
  return limits;
}

ProcessStats readProcessStats() {
  ProcessStats out;
#if defined(__linux__)
  const long ticks = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (auto text = readFile("/proc/self/stat")) {
    // Without a positive tick rate and page size, no value from the stat line is set, because none
    // could be converted.
    if (auto s = parseProcStat(*text); s && ticks > 0 && pageSize > 0) {
      const auto hz = static_cast<double>(ticks);
      // For example, 250 user and 50 system ticks at hz 100 give 3 seconds.
      out.cpuSeconds = (s->userTicks + s->systemTicks) / hz;
      out.residentMemoryBytes = s->residentPages * static_cast<double>(pageSize);
      out.virtualMemoryBytes = s->virtualBytes;
      if (auto sys = readFile("/proc/stat")) {
        // startTicks counts ticks since boot: with btime 1000 and hz 100, a start at 5000 ticks
        // gives 1050.
        if (auto boot = parseBootTime(*sys)) out.startTimeSeconds = *boot + s->startTicks / hz;
      }
    }
  }
  if (auto text = readFile("/proc/self/limits")) {
    const ProcLimits limits = parseProcLimits(*text);
    out.maxFds = limits.maxOpenFiles;
    out.virtualMemoryMaxBytes = limits.maxAddressSpace;
  }
  out.openFds = countOpenFds();
#endif
  return out;
}

RuntimeStats readRuntimeStats() {
  RuntimeStats out;
#if defined(__linux__)
  if (auto text = readFile("/proc/self/stat")) {
    if (auto s = parseProcStat(*text)) out.threads = s->threads;
  }
#endif
#if defined(__GLIBC__)
  // Walks the allocator's arenas under their locks: fine once per scrape.
  const struct mallinfo2 mi = mallinfo2();
  // uordblks counts chunks in use in the arenas and hblkhd counts directly mapped blocks, so the
  // two are summed.
  out.heapAllocatedBytes = static_cast<double>(mi.uordblks + mi.hblkhd);
#endif
  return out;
}

}  // namespace tessaline
