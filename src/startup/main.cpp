#include <malloc.h>

#include <string>
#include <vector>

#include "startup/relay_process.hpp"

int main(int argc, char** argv) {
  // Relaying frees and allocates body buffers of tens of KiB all the time.
  // With the default threshold the allocator hands freed heap tops back to
  // the system and faults the same pages in again on the next request, which
  // cost as much as the copying itself; the peak footprint is the same either
  // way.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessaline::runRelayProcess(args);
}
