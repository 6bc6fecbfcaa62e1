#include "base/time_format.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TimeFormat, Forms) {
  SystemTime t;
  ASSERT_TRUE(parseRFC3339("2026-12-15T12:34:56.25+01:00", t));
  EXPECT_EQ(formatRFC3339Millis(t), "2026-12-15T11:34:56.250Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2026-12-15T11:34:56.25Z");
  EXPECT_EQ(formatRFC3339(t), "2026-12-15T11:34:56Z");
  EXPECT_EQ(formatPlainLogTime(t), "2026/12/15 11:34:56");
  ASSERT_TRUE(parseRFC3339("1970-01-01T00:01:40Z", t));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 100);
}

// The written second is reused within that second; a new fraction, a new
// second, a time before 1970 and a changed zone are all seen.
TEST_F(TimeFormat, SameSecondNewFractionAndZone) {
  SystemTime t;
  ASSERT_TRUE(parseRFC3339("2026-12-15T11:34:56.001Z", t));
  EXPECT_EQ(formatRFC3339Millis(t), "2026-12-15T11:34:56.001Z");
  EXPECT_EQ(formatRFC3339Millis(t + std::chrono::milliseconds(998)), "2026-12-15T11:34:56.999Z");
  EXPECT_EQ(formatRFC3339Nano(t + std::chrono::nanoseconds(5)), "2026-12-15T11:34:56.001000005Z");
  EXPECT_EQ(formatRFC3339Millis(t + std::chrono::milliseconds(999)), "2026-12-15T11:34:57.000Z");
  EXPECT_EQ(formatRFC3339Nano(t + std::chrono::milliseconds(999)), "2026-12-15T11:34:57Z");
  ASSERT_TRUE(parseRFC3339("1969-12-31T23:59:59.5Z", t));
  EXPECT_EQ(formatRFC3339Millis(t), "1969-12-31T23:59:59.500Z");
  setenv("TZ", "UTC-1", 1);
  tzset();
  EXPECT_EQ(formatRFC3339Millis(t), "1970-01-01T00:59:59.500+01:00");
}

// The Date field of responses: English names, GMT whatever the local zone.
TEST_F(TimeFormat, HttpDates) {
  setenv("TZ", "UTC-1", 1);
  tzset();
  SystemTime t;
  ASSERT_TRUE(parseRFC3339("1994-11-06T08:49:37.9Z", t));
  EXPECT_EQ(formatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(parseRFC3339("1969-12-31T23:59:59.5Z", t));
  EXPECT_EQ(formatHttpDate(t), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(httpDateNow().size(), 29u);
}

// An identity provider may state any year; those the clock cannot hold are
// pinned to its ends instead of overflowing.
TEST_F(TimeFormat, InstantsBeyondTheClockArePinnedToItsEnds) {
  SystemTime t;
  ASSERT_TRUE(parseRFC3339("1015-01-02T03:04:05Z", t));
  EXPECT_EQ(t, SystemTime::min());
  ASSERT_TRUE(parseRFC3339("0000-01-01T00:00:00.5-23:59", t));
  EXPECT_EQ(t, SystemTime::min());
  ASSERT_TRUE(parseRFC3339("9999-12-31T23:59:59.999999999+00:00", t));
  EXPECT_EQ(t, SystemTime::max());
  ASSERT_TRUE(parseRFC3339("2262-04-11T23:47:16Z", t));  // the last whole second held
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 9'223'372'036);
}

TEST_F(TimeFormat, RejectsMalformed) {
  SystemTime t;
  for (const char* s : {"", "2026-12-15", "2026-12-15T12:34:56", "2026-13-01T00:00:00Z",
                        "2026-02-30T00:00:00Z", "2026-12-15T12:34:56Zx", "60s"}) {
    EXPECT_FALSE(parseRFC3339(s, t)) << s;
  }
}

}  // namespace
}  // namespace tessaline
