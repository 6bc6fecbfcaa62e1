#include "ops/health.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Health, ReadinessFollowsTheLifecycleNotTheToken) {
  Lifecycle life;
  TokenStatus none{"none", std::nullopt};
  TokenStatus failed{"renewal_failed", -1};
  auto a = readinessAnswer(life, none);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"status\":\"starting\",\"token\":{\"state\":\"none\"}}\n");
  life.ready = true;
  a = readinessAnswer(life, failed);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"status\":\"ready\",\"token\":{\"state\":\"renewal_failed\",\"expires_in_seconds\":-"
            "1}}\n");
  life.draining = true;
  a = readinessAnswer(life, TokenStatus{"fixed", std::nullopt});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"status\":\"draining\",\"token\":{\"state\":\"fixed\"}}\n");
  EXPECT_EQ(livenessAnswer().body, "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace tessaline
