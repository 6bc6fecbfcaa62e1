#include <malloc.h>

#include <string>
#include <vector>

#include "base/event_loop.hpp"
#include "startup/relay_process.hpp"

#if defined(TESSALINE_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

int main(int argc, char** argv) {
  // Relaying frees and allocates body buffers of tens of KiB all the time.
  // With the default threshold the allocator hands freed heap tops back to
  // the system and faults the same pages in again on the next request, which
  // cost as much as the copying itself; the peak footprint is the same either
  // way.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#if defined(TESSALINE_WITH_MIMALLOC)
  // mimalloc gives the pages of freed blocks back to the system only as the
  // thread that freed them allocates again: a worker that goes quiet after a
  // burst of requests with large heads would keep their memory for good.
  // A quiet worker gives it back at once; a busy one keeps its pages warm.
  tessaline::net::EventLoop::setQuietHook([] { mi_collect(true); });
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessaline::runRelayProcess(args);
}
