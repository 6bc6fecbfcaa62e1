#pragma once

#include <cstdint>

namespace tessaline {

// How many requests are in progress on the calling thread. Work that may wait
// for the end of its event loop's round (output gathered for one write, a read
// put off until the loop has looked for events) waits only while the thread
// is busy: on a quiet thread waiting would only add latency.
class ThreadLoad {
 public:
  // A thread counts as busy from this many requests in progress on.
  static constexpr int kBusyFrom = 8;

  // One request in progress on the calling thread, for the scope's lifetime.
  class Request {
   public:
    Request();
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
  };

  static bool busy();
  // Requests in progress on the calling thread, and how many have started
  // on it so far.
  static int inProgress();
  static std::uint64_t started();
};

}  // namespace tessaline
