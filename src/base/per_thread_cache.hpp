#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tessaline {

// What an object remembers per thread without a lock: each thread keeps the
// last `Ways` values it found for an owner, so a hot path asks the owner's
// locked state only when what it wants changed. The slots of one type are
// shared by every owner of that type on a thread, each value tagged with its
// owner's id; ids are never reused, so a slot left by a destroyed owner is
// never taken for a new owner's, as an address could be.
template <typename T, std::size_t Ways = 1>
class PerThreadCache {
 public:
  PerThreadCache() : id_(nextId()) {}
  PerThreadCache(const PerThreadCache&) = delete;
  PerThreadCache& operator=(const PerThreadCache&) = delete;

  // The value this thread kept for this owner for which `matches` holds, or
  // null.
  template <typename Matches>
  T* find(Matches&& matches) {
    for (Slot& s : slots().ways) {
      if (s.owner == id_ && matches(std::as_const(s.value))) return &s.value;
    }
    return nullptr;
  }
  // The value this thread kept for this owner, or null.
  T* find() {
    return find([](const T&) { return true; });
  }

  // Keeps `value` for this owner on this thread: in the owner's slot when
  // there is one way, otherwise in place of the oldest. Built by the caller
  // beforehand, so a failure while building it leaves no half-made value.
  T& keep(T value) {
    Slots& all = slots();
    Slot& s = all.ways[all.next++ % Ways];
    s.owner = 0;
    s.value = std::move(value);
    s.owner = id_;
    return s.value;
  }

 private:
  struct Slot {
    std::uint64_t owner = 0;
    T value{};
  };
  struct Slots {
    std::array<Slot, Ways> ways{};
    std::size_t next = 0;
  };

  static Slots& slots() {
    thread_local Slots s;
    return s;
  }
  static std::uint64_t nextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const std::uint64_t id_;
};

}  // namespace tessaline
