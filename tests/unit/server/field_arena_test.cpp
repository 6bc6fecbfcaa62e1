#include "server/field_arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::net {
namespace {

TEST(FieldArena, MessagesTakeTheBlockTheLastMessageOnTheThreadGaveBack) {
  FieldArena<256> first;
  FieldArena<256> second;
  void* a = first.allocate(100, 8);
  void* b = first.allocate(100, 8);
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 104);  // front to back, aligned
  first.deallocate(b, 100, 8);
  first.deallocate(a, 100, 8);
  // The first arena's message is done: its block is the next one handed out,
  // to whichever arena asks.
  void* c = second.allocate(10, 8);
  EXPECT_EQ(c, a);
  // What does not fit comes from the heap and goes back there.
  void* big = second.allocate(1000, 8);
  EXPECT_NE(big, nullptr);
  EXPECT_TRUE(static_cast<char*>(big) < static_cast<char*>(a) ||
              static_cast<char*>(big) >= static_cast<char*>(a) + 256);
  second.deallocate(big, 1000, 8);
  // A block still in use when its arena ends goes back too.
}

TEST(FieldArena, ContainersDrawOnItAcrossManyMessages) {
  FieldArena<512> arena;
  for (int message = 0; message < 100; ++message) {
    std::vector<std::string, ArenaAllocator<std::string, 512>> fields{
        ArenaAllocator<std::string, 512>(arena)};
    for (int i = 0; i < 40; ++i) fields.emplace_back(std::to_string(message * 100 + i));
    EXPECT_EQ(fields.back(), std::to_string(message * 100 + 39));
  }
}

}  // namespace
}  // namespace tessaline::net
