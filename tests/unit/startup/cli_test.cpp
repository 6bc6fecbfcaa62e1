/*
 * Tests command-line parsing, how its log settings are applied to a Config, the usage text, and
 * the configuration warnings. parse() hands parseArgs a temporary FILE as its error stream and
 * reads back what was written. That lets each case check both the returned error and whether the
 * parser itself printed it.
 */
#include "startup/cli.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "startup/config_warnings.hpp"

namespace tessaline {
namespace {

// Captures what the option parser reports on its error stream.
class ErrorStream {
 public:
  // std::tmpfile makes an anonymous file that is deleted when the destructor closes it.
  ErrorStream() : f_(std::tmpfile()) {}
  ~ErrorStream() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  std::string text() {
    // Flush first so buffered writes reach the file, then rewind and read 512-byte chunks until
    // fread returns 0.
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f_)) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

// The stream lives only for this call; report, when given, receives everything printed.
Result<CliOptions> parse(std::vector<std::string> args, std::string* report = nullptr) {
  ErrorStream err;
  auto r = parseArgs(args, err.get());
  if (report) *report = err.text();
  return r;
}

// Flags take one or two dashes and a value after '=' or as the next argument, the file may come
// before or after flags, and "--" ends the flags so "-odd.json" is a file. Parsing stops at help:
// "-h" before "--bogus" and "-v" leaves showVersion false and reports no unknown flag, while "-v"
// before "--help" is kept.
TEST(ParseArgs, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    // Expected configFile; an empty --config value keeps the default "config.json".
    std::string file;
    bool check, version, help;
    std::string level, format;
  } cases[] = {
      {{}, "config.json", false, false, false, "", ""},
      {{"a.json", "--check-config"}, "a.json", true, false, false, "", ""},
      {{"--check-config", "a.json"}, "a.json", true, false, false, "", ""},
      {{"-config=x.json", "-log-level", "DEBUG"}, "x.json", false, false, false, "DEBUG", ""},
      {{"--log-format=json", "--", "-odd.json"}, "-odd.json", false, false, false, "", "json"},
      {{"-check-config=false", "-v=true", "b.json"}, "b.json", false, true, false, "", ""},
      {{"-", "--version"}, "-", false, true, false, "", ""},
      {{"--config", ""}, "config.json", false, false, false, "", ""},
      {{"-h", "--bogus", "-v"}, "", false, false, true, "", ""},
      {{"-v", "--help"}, "", false, true, true, "", ""},
      {{"a.json", "-help=1"}, "", false, false, true, "", ""},
      {{"--h"}, "", false, false, true, "", ""},
      {{"--check-config", "--version"}, "config.json", true, true, false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(c.args) << r.error().message();
    // When help is requested the file is not compared.
    if (!c.help) {
      EXPECT_EQ(r->configFile, c.file) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(r->checkConfig, c.check) << testing::PrintToString(c.args);
    EXPECT_EQ(r->showVersion, c.version) << testing::PrintToString(c.args);
    EXPECT_EQ(r->showHelp, c.help) << testing::PrintToString(c.args);
    EXPECT_EQ(r->logLevel, c.level);
    EXPECT_EQ(r->logFormat, c.format);
  }
}

TEST(ParseArgs, Faults) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    // True when the flag parser prints the message itself, followed by a newline; the one-file
    // rules return their error without printing.
    bool reportedByParser;
  } cases[] = {
      {{"a.json", "b.json"},
       R"(only one config file may be given, got ["a.json" "b.json"])",
       false},
      {{"--config", "a.json", "b.json"},
       R"(config file given both as --config "a.json" and as "b.json")",
       false},
      {{"--bogus"}, "flag provided but not defined: -bogus", true},
      {{"--log-level"}, "flag needs an argument: -log-level", true},
      {{"--check-config=maybe"},
       R"(invalid boolean value "maybe" for -check-config: parse error)",
       true},
      {{"---x"}, "bad flag syntax: ---x", true},
      {{"-=x"}, "bad flag syntax: -=x", true},
  };
  for (const auto& c : cases) {
    std::string report;
    auto r = parse(c.args, &report);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(report, c.reportedByParser ? c.error + "\n" : "");
  }
}

TEST(ParseArgs, ApplyOverridesOnlyLogSettings) {
  auto r = parse({"--log-level", " Warn ", "--log-format", "JSON"});
  ASSERT_TRUE(r.has_value());
  Config c;
  c.LogLevel = "debug";
  c.Port = 8080;
  r->apply(c);
  // Copied verbatim; parseConfig trims and lowercases the level after overrides, as its override
  // test shows.
  EXPECT_EQ(c.LogLevel, " Warn ");
  EXPECT_EQ(c.LogFormat, "JSON");
  EXPECT_EQ(c.Port, 8080);
}

TEST(Usage, StartsAndEndsAsPrinted) {
  const std::string& u = usageText();
  // rfind from position 0 can only match at the start, so this is a starts-with check.
  EXPECT_EQ(u.rfind("Tessaline - OAuth 2.0 Authentication Relay Server\n\nUsage:\n", 0), 0u);
  EXPECT_EQ(u.back(), '.');
  EXPECT_NE(u.find("\n    -v, --version        Show version information\n"), std::string::npos);
}

// Loopback means exactly "localhost", any 127.x.x.x address or "::1"; other case, a trailing dot,
// brackets, whitespace and the unspecified address all fail.
TEST(ConfigWarnings, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.9.8.7", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h :
       {"", "LOCALHOST", "localhost.", "0.0.0.0", "[::1]", "10.0.0.1", " ::1", "example.com"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(ConfigWarnings, OrderAndConditions) {
  Config c;
  // An unset host counts as all interfaces.
  EXPECT_EQ(configWarnings(c).size(), 1u);  // plain HTTP on all interfaces
  c.Host = "127.0.0.1";
  EXPECT_TRUE(configWarnings(c).empty());
  c.Relay.Type = "json";
  c.Login = LoginConfig{};
  c.Login->GrantType = "password";
  c.Host = "0.0.0.0";
  auto w = configWarnings(c);
  // Warnings come in a fixed order: deprecated relay.type, then the password grant, then plain
  // HTTP.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].rfind("relay.type is deprecated", 0), 0u);
  EXPECT_EQ(w[1].rfind("login.grant_type \"password\" sends", 0), 0u);
  EXPECT_EQ(w[2].rfind("the relay port serves plain HTTP", 0), 0u);
  c.TLS.CertFile = "cert.pem";
  // A certificate file alone removes the plain-HTTP warning, leaving two.
  EXPECT_EQ(configWarnings(c).size(), 2u);
}

}  // namespace
}  // namespace tessaline
