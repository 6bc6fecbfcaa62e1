#include "ops/logging.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ops/platform_file.hpp"
#include "redact/redaction.hpp"

namespace tessaline {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct Point {
  int x, y;
  std::string toString() const { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }
};

// 2026-12-15 12:00:00.250 in the fixed zone UTC+1.
const SystemTime kNow = SystemTime(sys_days{2026y / 12 / 15} + 11h + 250ms);

class LoggingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC-1", 1);
    tzset();
  }

  Logger make(LogFormat format, LogLevel level = LogLevel::Info) {
    LoggerOptions o;
    o.level = level;
    o.format = format;
    o.registry = &registry;
    o.clock = [] { return kNow; };
    return Logger(std::move(o), sink);
  }

  SecretRegistry registry;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

TEST_F(LoggingTest, TextAndJsonRecordsHaveTheExactForm) {
  Error err("dial tcp: connection refused");
  StringMap headers{{"Accept", "*/*"}, {"Content-Type", "text/plain"}};
  auto write = [&](const Logger& l) {
    l.info("Starting Tessaline", {{"version", "2.2.1"},
                                  {"empty", ""},
                                  {"spaced", "a b"},
                                  {"count", 42},
                                  {"big", uint64_t{18446744073709551615U}},
                                  {"ratio", 0.8},
                                  {"ok", true},
                                  {"at", kNow + 1500ms},
                                  {"wait", 1500ms},
                                  {"error", err},
                                  {"headers", headers},
                                  {"point", Point{1, 2}}});
  };
  write(make(LogFormat::Text));
  EXPECT_EQ(sink->contents(),
            "time=2026-12-15T12:00:00.250+01:00 level=INFO msg=\"Starting Tessaline\" "
            "version=2.2.1 empty=\"\" spaced=\"a b\" count=42 big=18446744073709551615 ratio=0.8 "
            "ok=true at=2026-12-15T12:00:01.750+01:00 wait=1.5s "
            "error=\"dial tcp: connection refused\" headers=\"map[Accept:*/* "
            "Content-Type:text/plain]\" point=\"(1, 2)\"\n");

  sink = std::make_shared<MemorySink>();
  write(make(LogFormat::Json));
  EXPECT_EQ(sink->contents(),
            R"({"time":"2026-12-15T12:00:00.25+01:00","level":"INFO","msg":"Starting Tessaline",)"
            R"("version":"2.2.1","empty":"","spaced":"a b","count":42,)"
            R"("big":18446744073709551615,"ratio":0.8,"ok":true,)"
            R"("at":"2026-12-15T12:00:01.75+01:00","wait":1500000000,)"
            R"("error":"dial tcp: connection refused",)"
            R"j("headers":"map[Accept:*/* Content-Type:text/plain]","point":"(1, 2)"})j"
            "\n");
}

TEST_F(LoggingTest, TextValuesAndKeysAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/path?x_y-z", "plain/path?x_y-z"},
      {"a=b", R"("a=b")"},
      // Longer than one eight-byte word, the mark early, late or in the tail.
      {"abcdefgh=ijkl", R"("abcdefgh=ijkl")"},
      {"abcdefghijklmno\"", R"("abcdefghijklmno\"")"},
      {"abcdefg ijklmnop", R"("abcdefg ijklmnop")"},
      {"abcdefghijklmnopqrs\x01", R"("abcdefghijklmnopqrs\x01")"},
      {"abcdefghijklmnopqrs~\x7f", "abcdefghijklmnopqrs~\x7f"},
      {"abcdefghcaf\xc3\xa9", "abcdefghcaf\xc3\xa9"},
      {"abcdefgh\xc2\xa0sp", R"("abcdefgh\u00a0sp")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"(back\slash)"},
      {"tab\there", R"("tab\there")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", R"("bad\xff")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"ideographic\xe3\x80\x80space", R"("ideographic\u3000space")"},
      {"repl\xef\xbf\xbd", "\"repl\xef\xbf\xbd\""},
      // Shorter than a word, and a tail that overlaps the word before it.
      {"k", "k"},
      {"=", R"("=")"},
      {"abc def", R"("abc def")"},
      {"abcdefghi", "abcdefghi"},
      {"abcdefgh\"", R"("abcdefgh\"")"},
      {"abcdefghijklmn=", R"("abcdefghijklmn=")"},
      {"abcdefghcaf\xc3\xa9 ", "\"abcdefghcaf\xc3\xa9 \""},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<MemorySink>();
    make(LogFormat::Text).info("m", {{c.in, c.in}});
    std::string want =
        "time=2026-12-15T12:00:00.250+01:00 level=INFO msg=m " + c.out + "=" + c.out + "\n";
    EXPECT_EQ(sink->contents(), want) << c.in;
  }
}

TEST_F(LoggingTest, JsonStringsAreEscapedWithoutHtmlEscaping) {
  make(LogFormat::Json).info("a<b>&c", {{"v", "\x01\n\t\xff\xe2\x80\xa8\"\\"}});
  EXPECT_EQ(sink->contents(),
            R"({"time":"2026-12-15T12:00:00.25+01:00","level":"INFO","msg":"a<b>&c",)"
            R"("v":"\u0001\n\t\ufffd\u2028\"\\"})"
            "\n");
}

TEST_F(LoggingTest, NonFiniteNumbers) {
  make(LogFormat::Text).info("m", {{"a", NAN}, {"b", -INFINITY}, {"c", 1e21}});
  EXPECT_NE(sink->contents().find(" a=NaN b=-Inf c=1e+21\n"), std::string::npos)
      << sink->contents();
  sink = std::make_shared<MemorySink>();
  make(LogFormat::Json).info("m", {{"a", NAN}, {"c", 1e21}});
  EXPECT_NE(sink->contents().find(R"("a":"!ERROR:json: unsupported value: NaN","c":1e+21})"),
            std::string::npos)
      << sink->contents();
}

TEST_F(LoggingTest, CarriedAttributesComeBeforeTheRecordsOwn) {
  Logger base = make(LogFormat::Text);
  Logger request =
      base.with({{"request_id", "r-1"}})
          .with(std::vector<OwnedAttr>{OwnedAttr("attempt", 2), OwnedAttr("cause", Error("x y"))});
  request.warn("Retrying", {{"next", 5s}});
  base.info("Other");
  EXPECT_EQ(sink->contents(),
            "time=2026-12-15T12:00:00.250+01:00 level=WARN msg=Retrying request_id=r-1 attempt=2 "
            "cause=\"x y\" next=5s\n"
            "time=2026-12-15T12:00:00.250+01:00 level=INFO msg=Other\n");
  sink = std::make_shared<MemorySink>();
  make(LogFormat::Json).with({{"request_id", "r-1"}}).error("E", {{"n", 1}});
  EXPECT_EQ(sink->contents(), R"({"time":"2026-12-15T12:00:00.25+01:00","level":"ERROR","msg":"E",)"
                              R"("request_id":"r-1","n":1})"
                              "\n");
}

TEST_F(LoggingTest, RecordsBelowTheLevelAreDropped) {
  Logger l = make(LogFormat::Text, LogLevel::Warn);
  EXPECT_FALSE(l.enabled(LogLevel::Info));
  EXPECT_TRUE(l.enabled(LogLevel::Error));
  l.debug("d");
  l.info("i");
  l.logPlainLine("http: TLS handshake error\n");  // library lines are info records
  l.warn("w");
  l.error("e");
  std::string out = sink->contents();
  EXPECT_EQ(out.find("msg=d"), std::string::npos);
  EXPECT_EQ(out.find("msg=i"), std::string::npos);
  EXPECT_EQ(out.find("handshake"), std::string::npos);
  EXPECT_NE(out.find("level=WARN msg=w\n"), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=e\n"), std::string::npos);

  sink = std::make_shared<MemorySink>();
  make(LogFormat::Text).logPlainLine("http: TLS handshake error from 127.0.0.1:5000: EOF\n");
  EXPECT_EQ(sink->contents(),
            "time=2026-12-15T12:00:00.250+01:00 level=INFO "
            "msg=\"http: TLS handshake error from 127.0.0.1:5000: EOF\"\n");
}

TEST_F(LoggingTest, NoSecretReachesTheOutputInEitherForm) {
  const std::string token = "abcd" + std::string(36, 'Q');
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n"
      "-----END PRIVATE KEY-----";
  registry.registerToken(token);
  for (LogFormat format : {LogFormat::Text, LogFormat::Json}) {
    sink = std::make_shared<MemorySink>();
    Logger l = make(format, LogLevel::Debug);
    l.debug("Token request", {{"body", "grant_type=client_credentials&client_secret=cs-Sup3r"}});
    l.debug("Login", {{"form", "username=u&password=pw-Sup3r&scope=a"}});
    l.debug("Token response", {{"body", R"({"client_secret": "json-Sup3r", "n": 1})"}});
    l.debug("Upstream", {{"headers", StringMap{{"Authorization", "Bearer bearer-Sup3r"}}}});
    l.debug("Key", {{"pem", pem}});
    l.debug("Token obtained " + token, {{"token", token}, {"error", Error("bad " + token)}});
    std::string out = sink->contents();
    for (std::string_view secret :
         {"cs-Sup3r", "pw-Sup3r", "json-Sup3r", "bearer-Sup3r", "MIIEvQ", "BKcwgg", "QQQQQQ"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    }
    EXPECT_EQ(out.find(token), std::string::npos);
    std::size_t masks = 0;
    for (std::size_t p = out.find("abcd\u2026(len=40)"); p != std::string::npos;
         p = out.find("abcd\u2026(len=40)", p + 1)) {
      ++masks;
    }
    EXPECT_EQ(masks, 3U) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
  }
}

TEST_F(LoggingTest, RegisteredSecretInAnErrorIsHiddenInBothForms) {
  registry.registerSecret("s3cr\"t value");
  Error err("login failed for s3cr\"t value");
  make(LogFormat::Text).warn("Login failed", {{"error", err}});
  make(LogFormat::Json).warn("Login failed", {{"error", err}});
  std::istringstream lines(sink->contents());
  std::string text, json;
  std::getline(lines, text);
  std::getline(lines, json);
  EXPECT_EQ(text.substr(text.find(" msg=")),
            " msg=\"Login failed\" error=\"login failed for [REDACTED]\"");
  EXPECT_EQ(json.substr(json.find(",\"msg\"")),
            R"(,"msg":"Login failed","error":"login failed for [REDACTED]"})");
}

// Secrets are found in whichever text of a record holds them, and only
// there: texts next to each other never join into one.
TEST_F(LoggingTest, EveryTextOfARecordIsRedactedOnItsOwn) {
  registry.registerSecret("topsecret");
  struct Case {
    std::string msg;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string expected;  // the record after "msg="
  };
  const std::vector<Case> cases = {
      {"Done", {{"a", "1"}, {"b", "2"}}, "Done a=1 b=2"},
      {"key topsecret", {{"a", "1"}}, "\"key [REDACTED]\" a=1"},
      {"Done", {{"a", "1"}, {"b", "x topsecret y"}}, "Done a=1 b=\"x [REDACTED] y\""},
      {"Done", {{"q", "access_token=abc&x=1"}}, "Done q=\"access_token=[REDACTED]&x=1\""},
      {"Done", {{"a", "top"}, {"b", "secret"}}, "Done a=top b=secret"},
      {"Done", {{"a", "Bearer"}, {"b", "abcdef"}}, "Done a=Bearer b=abcdef"},
  };
  for (const Case& c : cases) {
    sink = std::make_shared<MemorySink>();
    std::vector<LogAttr> attrs;
    for (const auto& [k, v] : c.attrs) attrs.push_back({k, v});
    make(LogFormat::Text).log(LogLevel::Info, c.msg, attrs);
    const std::string out = sink->contents();
    EXPECT_EQ(out.substr(out.find(" msg=") + 5), c.expected + "\n") << c.msg;
  }
}

TEST_F(LoggingTest, PlainFormBeforeTheConfiguredLogger) {
  registry.registerSecret("hunter22");
  LoggerOptions o;
  o.format = LogFormat::Plain;
  o.registry = &registry;
  o.clock = [] { return kNow; };
  Logger plain(std::move(o), sink);
  plain.error("Failed to load config",
              {{"error", Error("invalid configuration: log_level \"loud\" is not one of debug")},
               {"pw", "hunter22"}});
  plain.debug("dropped");
  plain.logPlainLine("http: Server closed\n");
  EXPECT_EQ(sink->contents(),
            "2026/12/15 12:00:00 ERROR Failed to load config error=\"invalid configuration: "
            "log_level \\\"loud\\\" is not one of debug\" pw=[REDACTED]\n"
            "2026/12/15 12:00:00 http: Server closed\n");
}

TEST_F(LoggingTest, AttributeFilterRedactsTextsAndKeepsOtherKinds) {
  registry.registerSecret("topsecret");
  std::deque<OwnedAttr> kept;  // the views below point into these
  auto text = [&](const LogAttr& a) {
    kept.push_back(redactAttr(a, registry));
    LogAttr r = kept.back().view();
    EXPECT_EQ(r.key, a.key);
    return r;
  };
  EXPECT_EQ(text({"s", "x topsecret"}).value.str(), "x [REDACTED]");
  LogAttr e = text({"error", Error("topsecret")});
  EXPECT_EQ(e.value.kind(), LogValue::Kind::String);
  EXPECT_EQ(e.value.str(), "[REDACTED]");
  EXPECT_EQ(text({"h", StringMap{{"k", "topsecret"}}}).value.str(), "map[k:[REDACTED]]");
  EXPECT_EQ(text({"p", Point{3, 4}}).value.str(), "(3, 4)");
  LogAttr n = text({"n", 12345678});
  EXPECT_EQ(n.value.kind(), LogValue::Kind::Int64);
  EXPECT_EQ(n.value.int64(), 12345678);
  EXPECT_EQ(text({"d", 2min}).value.duration(), 2min);
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("tessaline-log-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir;
  SecretRegistry registry;
  std::shared_ptr<MemorySink> stdoutSink = std::make_shared<MemorySink>();
};

TEST_F(LogFileTest, FileIsCreatedOwnerOnlyAndAppended) {
  Config c;
  c.LogLevel = "info";
  c.LogFormat = "json";
  c.LogFile = (dir / "relay.log").string();
  initLogging(c, registry, stdoutSink).info("first");
  struct stat st {};
  ASSERT_EQ(::stat(c.LogFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  initLogging(c, registry, stdoutSink).info("second");
  std::string contents = read(c.LogFile);
  EXPECT_NE(contents.find(R"("msg":"first"})"), std::string::npos);
  EXPECT_LT(contents.find("first"), contents.find("second"));
  EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 2);
  EXPECT_EQ(stdoutSink->contents(), "");
}

TEST_F(LogFileTest, UnopenableFileFallsBackToStandardOutputWithAWarning) {
  Config c;
  c.LogLevel = "warn";
  c.LogFormat = "text";
  c.LogFile = (dir / "missing" / "relay.log").string();
  Logger l = initLogging(c, registry, stdoutSink);
  l.info("not shown");
  l.warn("shown");
  std::string out = stdoutSink->contents();
  EXPECT_NE(out.find(" level=WARN msg=\"Unable to open log file, logging to stdout\" logfile=" +
                     c.LogFile + " error=\"open " + c.LogFile + ": no such file or directory\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("not shown"), std::string::npos);
  EXPECT_NE(out.find("msg=shown"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(c.LogFile));
}

TEST(LogFatal, WritesTheRecordAndExitsWithStatusOne) {
  SecretRegistry registry;
  registry.registerSecret("db-password-1");
  EXPECT_EXIT(
      {
        Config c;
        c.LogLevel = "info";
        Logger l = newLogger(c, standardErrorSink(), registry);
        logFatal(l, "Failed to load config", Error("cannot use db-password-1"));
      },
      ::testing::ExitedWithCode(1),
      "level=ERROR msg=\"Failed to load config\" error=\"cannot use \\[REDACTED\\]\"");
}

TEST(ProcessLoggerTest, InstalledLoggerReplacesThePlainOne) {
  SecretRegistry registry;
  auto early = std::make_shared<MemorySink>();
  auto configured = std::make_shared<MemorySink>();
  ProcessLogger holder(Logger::plain(registry, early));
  holder.logPlainLine("before");
  Config c;
  c.LogLevel = "info";
  c.LogFormat = "json";
  holder.install(newLogger(c, configured, registry));
  holder.logPlainLine("after\n");
  EXPECT_NE(early->contents().find(" before\n"), std::string::npos);
  EXPECT_NE(configured->contents().find(R"("level":"INFO","msg":"after"})"), std::string::npos);
}

}  // namespace
}  // namespace tessaline
