/*
 * Tests PerThreadCache through keep and find. A kept value is found only by the same cache object
 * on the same thread, and one cache keeping a value hides another's. A cache built where a
 * destroyed one stood starts empty. With two ways, a third keep evicts the oldest entry, and find
 * with a predicate searches the ways.
 */
#include "base/per_thread_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

namespace tessaline {
namespace {

struct Seen {
  int key = 0;
  int value = 0;
};

TEST(PerThreadCache, AValueIsFoundOnlyByItsOwnerOnItsThread) {
  PerThreadCache<Seen> a;
  PerThreadCache<Seen> b;
  EXPECT_EQ(a.find(), nullptr);
  a.keep({1, 10});
  ASSERT_NE(a.find(), nullptr);
  EXPECT_EQ(a.find()->value, 10);
  // One slot per thread for the type: b neither sees a's value nor, by
  // keeping its own, leaves a a value that is not a's.
  EXPECT_EQ(b.find(), nullptr);
  b.keep({2, 20});
  EXPECT_EQ(a.find(), nullptr);
  std::optional<int> elsewhere;
  // The lambda runs b.find on a fresh thread, so the optional stays empty unless the value leaks
  // across threads.
  std::thread([&] {
    if (const Seen* s = b.find()) elsewhere = s->value;
  }).join();
  EXPECT_FALSE(elsewhere.has_value());
}

TEST(PerThreadCache, AnOwnerMadeWhereADestroyedOneWasFindsNothing) {
  // Raw aligned storage lets the second cache sit at exactly the first one's address, so the check
  // shows a reused address does not inherit the destroyed cache's value.
  alignas(PerThreadCache<Seen>) unsigned char storage[sizeof(PerThreadCache<Seen>)];
  auto* first = new (storage) PerThreadCache<Seen>();
  first->keep({1, 10});
  first->~PerThreadCache();
  auto* second = new (storage) PerThreadCache<Seen>();
  EXPECT_EQ(second->find(), nullptr);
  second->~PerThreadCache();
}

TEST(PerThreadCache, ANewValueTakesTheOldestOfTheWays) {
  PerThreadCache<Seen, 2> cache;
  auto byKey = [](int key) { return [key](const Seen& s) { return s.key == key; }; };
  cache.keep({1, 10});
  cache.keep({2, 20});
  ASSERT_NE(cache.find(byKey(1)), nullptr);
  ASSERT_NE(cache.find(byKey(2)), nullptr);
  cache.keep({3, 30});
  EXPECT_EQ(cache.find(byKey(1)), nullptr);
  EXPECT_EQ(cache.find(byKey(2))->value, 20);
  EXPECT_EQ(cache.find(byKey(3))->value, 30);
}

}  // namespace
}  // namespace tessaline
