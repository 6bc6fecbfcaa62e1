#include "startup/validate.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(MinTLSVersion, KnowsTheTwoVersions) {
  auto version = [](const char* v) {
    TLSConfig tls;
    tls.MinVersion = v;
    return minTLSVersion(tls);
  };
  EXPECT_EQ(version(""), tlsVersion12);
  EXPECT_EQ(version("1.2"), tlsVersion12);
  EXPECT_EQ(version("1.3"), tlsVersion13);
  EXPECT_FALSE(version("1.3 ").has_value());
}

}  // namespace
}  // namespace tessaline
