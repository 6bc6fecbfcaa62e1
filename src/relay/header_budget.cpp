#include "relay/header_budget.hpp"

namespace tessaline {

std::optional<HeaderBudget::Claim> HeaderBudget::claim(std::uint64_t bytes) {
  // The count only limits memory: no other data is published through it, so
  // relaxed ordering is enough.
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held != 0 && (held > limit_ || bytes > limit_ - held)) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return Claim(this, bytes);
}

void HeaderBudget::Claim::release() noexcept {
  if (budget_ != nullptr) {
    budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
    budget_ = nullptr;
  }
}

}  // namespace tessaline
