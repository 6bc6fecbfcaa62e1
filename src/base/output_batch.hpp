#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/output_sink.hpp"

namespace tessaline {

// Output that one thread gathers and hands on together. An event loop's
// thread installs one for as long as it runs, so that what its handlers write
// during one round of the loop goes out in one write(2) when the round ends:
// under load one system call carries the log lines of many requests.
//
// A batch gathers only while the thread is busy (see ThreadLoad): on a quiet
// thread each write goes out at once (after
// whatever was gathered), so that a request's log lines are out before its
// answer, as a caller that reads the log alongside expects. A thread without a
// batch writes at once.
class OutputBatch {
 public:
  // Output handed on in one piece at most: a pipe keeps a write of up to this
  // many bytes whole against other writers.
  static constexpr std::size_t kMaxGathered = 4096;

  // Installs the batch on the calling thread. `schedule` is called when the
  // batch gathers its first bytes and must arrange one later call of
  // flushCurrent() on this thread, after the work already queued there.
  explicit OutputBatch(std::function<void()> schedule);
  // Hands on what is left and uninstalls the batch.
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // The calling thread's batch; nullptr when it has none.
  static OutputBatch* current();
  // Hands on what the calling thread's batch holds, if it has one.
  static void flushCurrent();

  // Gathers `bytes` for `target`, which is kept alive until they are handed
  // on in one write. A failed write loses them: log lines have nowhere else
  // to go.
  void add(const std::shared_ptr<OutputSink>& target, std::string_view bytes);
  void flush();

 private:
  struct Pending {
    std::shared_ptr<OutputSink> target;
    std::string bytes;
  };

  std::function<void()> schedule_;
  std::vector<Pending> pending_;
  bool scheduled_ = false;
  OutputBatch* outer_;
};

}  // namespace tessaline
