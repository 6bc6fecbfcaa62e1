#pragma once

// Internal to the server: memory for the header fields of one message at a
// time, so that a kept-alive connection parses and answers requests without
// a heap allocation per field.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tessaline::net {

// Blocks of one size that a thread's arenas take and give back, last given
// first taken: the block a message gets was in use a moment ago and is still
// in the processor's cache, whichever connection had it. Blocks kept inside
// each connection would be touched once per round over all connections,
// cold every time once there are a few hundred of them.
template <std::size_t Size>
class FieldBlockCache {
 public:
  static constexpr std::size_t kKept = 64;

  static void* take() {
    FieldBlockCache& c = mine();
    if (c.count_ > 0) return c.blocks_[--c.count_];
    return ::operator new(Size, std::align_val_t(alignof(std::max_align_t)));
  }
  static void give(void* block) noexcept {
    FieldBlockCache& c = mine();
    if (c.count_ < kKept) {
      c.blocks_[c.count_++] = block;
      return;
    }
    ::operator delete(block, std::align_val_t(alignof(std::max_align_t)));
  }

  ~FieldBlockCache() {
    while (count_ > 0) {
      ::operator delete(blocks_[--count_], std::align_val_t(alignof(std::max_align_t)));
    }
  }

 private:
  static FieldBlockCache& mine() {
    thread_local FieldBlockCache cache;
    return cache;
  }
  void* blocks_[kKept];
  std::size_t count_ = 0;
};

// A fixed block handed out front to back. It starts over once everything
// taken from it has been given back (when the message is done), and goes back
// to the thread's cache until the next message; what does not fit comes from
// the heap.
template <std::size_t Size>
class FieldArena {
 public:
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;
  ~FieldArena() {
    if (block_ != nullptr) FieldBlockCache<Size>::give(block_);
  }

  void* allocate(std::size_t n, std::size_t align) {
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at <= Size && n <= Size - at) {
      if (block_ == nullptr) block_ = static_cast<unsigned char*>(FieldBlockCache<Size>::take());
      used_ = at + n;
      ++live_;
      return block_ + at;
    }
    return ::operator new(n, std::align_val_t(align));
  }

  void deallocate(void* p, std::size_t, std::size_t align) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(block_);
    if (block_ != nullptr && address >= begin && address < begin + Size) {
      if (--live_ == 0) {
        used_ = 0;
        FieldBlockCache<Size>::give(std::exchange(block_, nullptr));
      }
      return;
    }
    ::operator delete(p, std::align_val_t(align));
  }

 private:
  unsigned char* block_ = nullptr;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

// A standard allocator drawing on a FieldArena that outlives every container
// using it.
template <class T, std::size_t Size>
class ArenaAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ArenaAllocator<U, Size>;
  };

  explicit ArenaAllocator(FieldArena<Size>& arena) noexcept : arena_(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U, Size>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    arena_->deallocate(p, n * sizeof(T), alignof(T));
  }

  FieldArena<Size>* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaAllocator<U, Size>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  FieldArena<Size>* arena_;
};

}  // namespace tessaline::net
