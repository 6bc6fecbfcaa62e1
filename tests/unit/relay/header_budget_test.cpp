#include "relay/header_budget.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tessaline {
namespace {

TEST(HeaderBudget, TakesUpToTheLimitAndRefusesPastIt) {
  HeaderBudget budget(100);
  auto a = budget.claim(60);
  ASSERT_TRUE(a);
  auto b = budget.claim(40);  // exactly the limit
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.held(), 100u);
  EXPECT_FALSE(budget.claim(1));
  EXPECT_EQ(budget.held(), 100u) << "a refusal takes nothing";
  a.reset();
  EXPECT_EQ(budget.held(), 40u);
  EXPECT_FALSE(budget.claim(61));
  auto c = budget.claim(60);
  ASSERT_TRUE(c);
  EXPECT_EQ(budget.held(), 100u);
}

TEST(HeaderBudget, LetsOneHeadInAloneWhateverItsSize) {
  HeaderBudget budget(100);
  auto big = budget.claim(250);
  ASSERT_TRUE(big);
  EXPECT_FALSE(budget.claim(1)) << "nothing more while over the limit";
  big.reset();
  EXPECT_TRUE(budget.claim(250));
  EXPECT_EQ(budget.held(), 0u);
  // Sizes near the top of the range do not wrap the count around.
  HeaderBudget huge(UINT64_MAX - 1);
  auto first = huge.claim(UINT64_MAX - 10);
  ASSERT_TRUE(first);
  EXPECT_FALSE(huge.claim(20));
  EXPECT_TRUE(huge.claim(9));
}

TEST(HeaderBudget, EveryWayOutOfAScopeGivesTheBytesBack) {
  HeaderBudget budget(100);
  {
    auto claim = budget.claim(30);
    ASSERT_TRUE(claim);
  }
  EXPECT_EQ(budget.held(), 0u) << "end of scope";
  try {
    auto claim = budget.claim(30);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(budget.held(), 0u) << "exception";
  {
    auto first = budget.claim(30);
    std::optional<HeaderBudget::Claim> holder;
    holder.emplace(std::move(*first));
    first.reset();  // the moved-from claim gives back nothing
    EXPECT_EQ(budget.held(), 30u) << "moved";
    auto second = budget.claim(20);
    *holder = std::move(*second);  // the held claim is replaced: its bytes go back
    EXPECT_EQ(budget.held(), 20u) << "move-assigned";
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Threads claiming and giving back at once never see more held than the
// limit and leave nothing behind.
TEST(HeaderBudget, ConcurrentClaimsStayWithinTheLimit) {
  constexpr std::uint64_t kLimit = 1000;
  HeaderBudget budget(kLimit);
  std::vector<std::thread> threads;
  std::atomic<bool> over{false};
  std::atomic<int> admitted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto claim = budget.claim(static_cast<std::uint64_t>(100 + (i + t) % 300));
        if (!claim) continue;
        admitted.fetch_add(1);
        if (budget.held() > kLimit) over = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace tessaline
