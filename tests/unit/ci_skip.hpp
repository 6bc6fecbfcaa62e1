#pragma once

// A test that cannot run here (a missing tool) skips itself; under CI
// (CI=true), which installs every tool, the same gap fails it, so that a
// skip there never hides a test that did not run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tessaline::testing {

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tessaline::testing

// Ends the test for `reason`: skipped, or failed under CI.
#define TESSALINE_SKIP_OUTSIDE_CI(reason)                                       \
  do {                                                                          \
    if (::tessaline::testing::underCi()) {                                      \
      GTEST_FAIL() << (reason) << ", which CI does not allow to skip the test"; \
    }                                                                           \
    GTEST_SKIP() << (reason);                                                   \
  } while (0)
