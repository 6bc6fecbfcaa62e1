#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace tessaline {

// The header bytes that requests in flight hold, counted for the whole
// process against one limit (server.max_header_bytes_in_flight). A request
// claims its head's size when it starts and gives it back when it ends, by
// dropping the claim. Taking and giving back are one atomic operation each;
// safe from any thread.
class HeaderBudget {
 public:
  // Holds `bytes` of the budget until destroyed (or moved from).
  class Claim {
   public:
    Claim(Claim&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class HeaderBudget;
    Claim(HeaderBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release() noexcept;

    HeaderBudget* budget_;
    std::uint64_t bytes_;
  };

  explicit HeaderBudget(std::uint64_t limit) : limit_(limit) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // Takes `bytes` when what is held stays within the limit; nullopt (and
  // nothing taken) otherwise. A head alone is always let in when nothing is
  // held, so that a head the server accepted is never refused on a quiet
  // process, even with a limit below the largest head.
  std::optional<Claim> claim(std::uint64_t bytes);

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace tessaline
