#include "ops/log_settings.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(NormaliseLogging, PicksLevelAndFormat) {
  struct Case {
    const char* level;
    bool debug;
    const char* format;
    const char* wantLevel;
    bool wantDebug;
    const char* wantFormat;
  };
  const Case cases[] = {
      {" Debug ", false, "", "debug", true, "text"},
      {"", true, " JSON ", "debug", true, "json"},
      {"info", true, "text", "info", false, "text"},
      {"", false, "", "info", false, "text"},
      {"\tERROR\n", false, "Text", "error", false, "text"},
      {"warn", false, "json", "warn", false, "json"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.LogLevel = c.level;
    cfg.Debug = c.debug;
    cfg.LogFormat = c.format;
    ASSERT_TRUE(normaliseLogging(cfg).has_value()) << c.level;
    EXPECT_EQ(cfg.LogLevel, c.wantLevel);
    EXPECT_EQ(cfg.Debug, c.wantDebug) << c.level;
    EXPECT_EQ(cfg.LogFormat, c.wantFormat);
  }
}

TEST(NormaliseLogging, RefusesOtherNames) {
  Config cfg;
  cfg.LogLevel = " Warning ";
  auto st = normaliseLogging(cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(log_level "warning" is not one of debug, info, warn or error)");

  cfg = Config{};
  cfg.LogFormat = "Logfmt";
  st = normaliseLogging(cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(log_format "logfmt" is not one of text or json)");
}

}  // namespace
}  // namespace tessaline
