#include "base/thread_load.hpp"

namespace tessaline {
namespace {

// Signed: a scope that ends on another thread (a suspended request destroyed
// with its loop) leaves that thread's count below zero, not wrapped round.
thread_local int requestsInProgress = 0;
thread_local std::uint64_t requestsStarted = 0;

}  // namespace

ThreadLoad::Request::Request() {
  ++requestsInProgress;
  ++requestsStarted;
}

ThreadLoad::Request::~Request() {
  --requestsInProgress;
}

bool ThreadLoad::busy() {
  return requestsInProgress >= kBusyFrom;
}

int ThreadLoad::inProgress() {
  return requestsInProgress;
}

std::uint64_t ThreadLoad::started() {
  return requestsStarted;
}

}  // namespace tessaline
