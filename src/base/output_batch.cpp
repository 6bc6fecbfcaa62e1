#include "base/output_batch.hpp"

#include <utility>

#include "base/thread_load.hpp"

namespace tessaline {
namespace {

thread_local OutputBatch* installed = nullptr;

}  // namespace

OutputBatch::OutputBatch(std::function<void()> schedule)
    : schedule_(std::move(schedule)), outer_(installed) {
  installed = this;
}

OutputBatch::~OutputBatch() {
  flush();
  installed = outer_;
}

OutputBatch* OutputBatch::current() {
  return installed;
}

void OutputBatch::flushCurrent() {
  if (installed != nullptr) installed->flush();
}

void OutputBatch::add(const std::shared_ptr<OutputSink>& target, std::string_view bytes) {
  if (!ThreadLoad::busy()) {
    if (!pending_.empty()) flush();
    (void)target->write(bytes);
    return;
  }
  Pending* slot = nullptr;
  for (Pending& p : pending_) {
    if (p.target == target) slot = &p;
  }
  if (slot != nullptr && slot->bytes.size() + bytes.size() > kMaxGathered) {
    // Bytes already gathered go first, in a piece of their own.
    std::string earlier = std::exchange(slot->bytes, std::string());
    (void)target->write(earlier);
  }
  if (bytes.size() >= kMaxGathered) {
    (void)target->write(bytes);
    return;
  }
  if (slot == nullptr) slot = &pending_.emplace_back(Pending{target, std::string()});
  slot->bytes.append(bytes);
  if (!scheduled_) {
    scheduled_ = true;
    schedule_();
  }
}

void OutputBatch::flush() {
  scheduled_ = false;
  // A target may write again while it is handed its bytes: that goes into a
  // fresh list.
  std::vector<Pending> ready = std::exchange(pending_, {});
  for (Pending& p : ready) {
    if (!p.bytes.empty()) (void)p.target->write(p.bytes);
  }
}

}  // namespace tessaline
