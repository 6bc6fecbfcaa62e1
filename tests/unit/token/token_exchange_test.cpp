#include "token/token_exchange.hpp"

#include <deque>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/event_loop.hpp"
#include "base/http_status.hpp"
#include "base/output_sink.hpp"
#include "base/text.hpp"
#include "ops/metrics_handler.hpp"
#include "redact/secret_registry.hpp"
#include "token/idp_error.hpp"
#include "unit/support/test_server.hpp"

namespace tessaline {
namespace {

namespace asio = boost::asio;
using net::testing::RawRequest;
using net::testing::response;
using net::testing::tcp;
using net::testing::TestServer;

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// A token endpoint that plays the given answers in order (the last repeats).
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(std::vector<Answer> answers)
      : answers_(answers.begin(), answers.end()),
        server_([this](tcp::socket& s, const RawRequest&) {
          Answer a;
          {
            std::lock_guard lock(mu_);
            a = answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
          }
          TestServer::send(s, response(a.status, statusText(a.status),
                                       {{"Content-Type", a.contentType}}, a.body));
          return true;
        }) {}
  std::string url(std::string_view path = "/token") const { return server_.url(path); }
  std::vector<RawRequest> requests() { return server_.requests(); }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
  TestServer server_;
};

class TokenExchangeTest : public ::testing::Test {
 protected:
  TokenExchangeTest()
      : loop_(2),
        client_(loop_.context(), net::TransportSettings{}),
        metrics_(registry_, "2.2.1"),
        sink_(std::make_shared<MemorySink>()),
        exchange_({client_, metrics_,
                   Logger(LoggerOptions{LogLevel::Debug, LogFormat::Text, &secrets_, {}}, sink_),
                   [this](std::string_view t) {
                     registered_.emplace_back(t);
                     secrets_.registerToken(t);
                   },
                   [this] { return held_; },
                   [](std::string_view name) -> std::optional<std::string> {
                     if (name == "IDP_PASSWORD") return "s3cret pass";
                     return std::nullopt;
                   }}) {
    loop_.start();
  }
  ~TokenExchangeTest() override { loop_.stop(); }

  std::shared_ptr<Config> clientCredentials(const std::string& url) {
    auto c = std::make_shared<Config>();
    c->Login = LoginConfig{};
    c->Login->URL = url;
    c->Login->GrantType = "client_credentials";
    c->Login->ClientID = "relay client";
    c->Login->ClientSecret = "client-secret-1";
    c->Login->Parameters = {{"AccessToken", "access_token"},
                            {"ExpiresIn", "expires_in"},
                            {"RefreshToken", "refresh_token"}};
    c->Login->RetryAttempts = 1;
    c->Login->RetryInterval = 1;
    c->Login->RetryMaxInterval = 1;
    return c;
  }
  Result<TokenPtr> renew(ConfigPtr config) {
    return asio::co_spawn(loop_.context(), exchange_.renewToken(std::move(config)),
                          asio::use_future)
        .get();
  }
  std::string logText() { return sink_->contents(); }

  net::EventLoop loop_;
  net::HttpClient client_;
  MetricsRegistry registry_;
  Metrics metrics_;
  std::shared_ptr<MemorySink> sink_;
  SecretRegistry secrets_;
  std::vector<std::string> registered_;
  TokenPtr held_;
  TokenExchange exchange_;
};

TEST_F(TokenExchangeTest, ClientCredentialsLoginObtainsAToken) {
  ScriptedEndpoint idp(
      {{200, "application/json",
        R"({"access_token":"at-0123456789","expires_in":60,"refresh_token":"rt-0123456789"})"}});
  auto c = clientCredentials(idp.url());
  c->Login->ClientAuth = "basic";
  auto token = renew(c);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ((*token)->AccessToken, "at-0123456789");
  EXPECT_EQ(registered_, (std::vector<std::string>{"at-0123456789", "rt-0123456789"}));
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "grant_type=client_credentials");
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic cmVsYXkrY2xpZW50OmNsaWVudC1zZWNyZXQtMQ==");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].has("Accept"));
  EXPECT_NE(logText().find("No refresh token; logging in"), std::string::npos);
  EXPECT_NE(logText().find("msg=\"Login successful\" token=\"{AccessToken:at-0"),
            std::string::npos);
  EXPECT_NE(renderMetrics(registry_).find(
                "tessaline_token_renewals_total{result=\"success\",type=\"login\"} 1"),
            std::string::npos);
}

TEST_F(TokenExchangeTest, FailedAnswersAndTheirPermanence) {
  struct Case {
    Answer answer;
    std::string error;
    int requests;
  } cases[] = {
      {{401, "application/json", R"({"error":"invalid_client"})"},
       "both refresh and login failed: login failed: token endpoint returned 401 Unauthorized: "
       "invalid_client",
       1},
      {{400, "application/json",
        R"({"error":"invalid_grant","error_description":"Bad credentials"})"},
       "both refresh and login failed: login failed: token endpoint returned 400 Bad Request: "
       "invalid_grant (Bad credentials)",
       1},
      {{400, "application/json", R"({"error_description":"no code"})"},
       "both refresh and login failed: login failed: token endpoint returned 400 Bad Request",
       1},
      {{500, "application/json", R"({"error":"invalid_grant"})"},
       "both refresh and login failed: login failed: token endpoint returned 500 Internal Server "
       "Error: invalid_grant",
       1},
      {{429, "application/json", "{}"},
       "both refresh and login failed: login failed after 2 attempts: token endpoint returned 429 "
       "Too Many Requests",
       2},
      {{200, "text/html", "<html></html>"},
       "both refresh and login failed: login failed after 2 attempts: token endpoint returned 200 "
       "with a body that is not a JSON object (Content-Type \"text/html\", 13 bytes)",
       2},
      {{200, "application/json", "null"},
       "both refresh and login failed: login failed after 2 attempts: response missing field "
       "access_token",
       2},
  };
  for (const Case& c : cases) {
    ScriptedEndpoint idp({c.answer});
    auto config = clientCredentials(idp.url());
    config->Login->RetryAttempts = 2;
    config->Refresh = RefreshConfig{};  // no refresh token anywhere: straight to login
    config->Refresh->URL = idp.url("/refresh");
    auto token = renew(config);
    ASSERT_FALSE(token.has_value()) << c.error;
    EXPECT_EQ(token.error().message(), c.error);
    EXPECT_EQ(static_cast<int>(idp.requests().size()), c.requests) << c.error;
  }
}

TEST_F(TokenExchangeTest, RetriesWithBackoffThenGivesUp) {
  ScriptedEndpoint idp({{503, "text/plain", "busy"}});
  auto c = clientCredentials(idp.url());
  c->Login->RetryAttempts = 3;
  auto start = std::chrono::steady_clock::now();
  auto token = renew(c);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(),
            "both refresh and login failed: login failed after 3 attempts: token endpoint "
            "returned 503 Service Unavailable");
  EXPECT_EQ(idp.requests().size(), 3u);
  EXPECT_GE(took, std::chrono::milliseconds(1000));  // two delays of 0.5 to 1 s
  std::string log = logText();
  std::size_t retries = 0;
  for (auto p = log.find("Login failed; retrying"); p != std::string::npos;
       p = log.find("Login failed; retrying", p + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 2u);
  EXPECT_NE(log.find("next_attempt="), std::string::npos);
  EXPECT_NE(log.find("level=ERROR msg=\"Login failed; no retries remaining\" attempt=3 attempts=3"),
            std::string::npos);
}

TEST_F(TokenExchangeTest, RefreshFirstThenLogin) {
  ScriptedEndpoint idp({{400, "application/json", R"({"error":"invalid_grant"})"},
                        {200, "application/json", R"({"access_token":"fresh-token-1"})"}});
  auto c = clientCredentials(idp.url());
  c->Refresh = RefreshConfig{};
  c->Refresh->URL = idp.url("/refresh?rt=${REFRESHTOKEN}");
  c->Refresh->Method = "POST";
  c->Refresh->Data = "grant_type=refresh_token&refresh_token=${REFRESHTOKEN}";
  c->Refresh->Headers = {{"content-type", "application/x-www-form-urlencoded"}};
  c->Refresh->Parameters = {{"AccessToken", "access_token"}};
  auto held = std::make_shared<Token>();
  held->RefreshToken = "held-refresh";
  held_ = held;
  auto token = renew(c);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/refresh?rt=held-refresh");
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=held-refresh");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_NE(logText().find("Token refresh failed; logging in instead"), std::string::npos);

  ScriptedEndpoint refusing({{400, "application/json", R"({"error":"invalid_grant"})"}});
  c->Refresh->URL = refusing.url("/refresh");
  c->Login.reset();
  auto noLogin = renew(c);
  ASSERT_FALSE(noLogin.has_value());
  EXPECT_EQ(noLogin.error().message(),
            "token refresh failed: token endpoint returned 400 Bad Request: invalid_grant");
}

TEST_F(TokenExchangeTest, CustomLoginUsesItsMethodAndExpandedCredentials) {
  ScriptedEndpoint idp({{200, "application/json", R"({"token":"custom-token-1"})"}});
  auto c = std::make_shared<Config>();
  c->Login = LoginConfig{};
  c->Login->URL = idp.url("/login");
  c->Login->Method = "GET";
  c->Login->User = "relay";
  c->Login->Password = "$IDP_PASSWORD";
  c->Login->Data = "user=${USER}&password=${PASSWORD}";
  c->Login->Headers = {{"x-auth", "${AUTHSTRING}"}};
  c->Login->Parameters = {{"AccessToken", "token"}};
  c->Login->RetryAttempts = 1;
  auto token = renew(c);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");  // a body goes only with POST
  EXPECT_EQ(reqs[0].header("X-Auth"), base64Encode("relay:s3cret pass"));

  c->Login->GrantType = "custom";  // every named grant type is sent with POST
  ASSERT_TRUE(renew(c).has_value());
  EXPECT_EQ(idp.requests()[1].method, "POST");
  EXPECT_EQ(idp.requests()[1].body, "user=relay&password=s3cret pass");
}

// An identity provider with its own member names: the answer is logged at
// debug level, and its tokens must already be masked there.
TEST_F(TokenExchangeTest, TokensUnderCustomNamesAreMaskedInTheLoggedAnswer) {
  const std::string answer =
      R"({"session_token":"sess\/tok-0123456789","session_refresh":"refr-0123456789",)"
      R"("session_ttl":3600})";
  const StringMap mapping = {{"AccessToken", "session_token"},
                             {"RefreshToken", "session_refresh"},
                             {"ExpiresIn", "session_ttl"}};
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh" : "login");
    ScriptedEndpoint idp({{200, "application/json", answer}});
    auto c = std::make_shared<Config>();
    if (refresh) {
      c->Refresh = RefreshConfig{};
      c->Refresh->URL = idp.url("/refresh");
      c->Refresh->Token = "configured-refresh";
      c->Refresh->Parameters = mapping;
    } else {
      c->Login = LoginConfig{};
      c->Login->URL = idp.url("/login");
      c->Login->Method = "POST";
      c->Login->Parameters = mapping;
    }
    auto token = renew(c);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ((*token)->AccessToken, "sess/tok-0123456789");
    EXPECT_EQ((*token)->RefreshToken, "refr-0123456789");
    const std::string log = logText();
    const std::string message = refresh ? "msg=\"Refresh response\"" : "msg=\"Login response\"";
    ASSERT_NE(log.find(message), std::string::npos) << log;
    EXPECT_NE(log.find("sess\u2026(len="), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-0123456789"), std::string::npos) << log;
    EXPECT_EQ(log.find("refr-0123456789"), std::string::npos) << log;
  }
}

TEST_F(TokenExchangeTest, OversizedAnswerIsCutAtOneMebibyte) {
  std::string huge = R"({"access_token":")" + std::string(2 << 20, 'a') + "\"}";
  ScriptedEndpoint idp({{200, "application/json", huge}});
  auto token = renew(clientCredentials(idp.url()));
  ASSERT_FALSE(token.has_value());
  EXPECT_NE(token.error().message().find(
                "with a body that is not a JSON object (Content-Type \"application/json\", "
                "1048576 bytes)"),
            std::string::npos);
}

TEST(IdPErrorText, PermanenceTable) {
  struct Case {
    int status;
    const char* code;
    bool permanent;
  } cases[] = {{400, "", true},
               {404, "", true},
               {408, "", false},
               {429, "", false},
               {500, "", false},
               {503, "invalid_scope", true},
               {429, "invalid_request", true},
               {500, "server_error", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IdPError({c.status, c.code, ""}).permanent(), c.permanent) << c.status << c.code;
    EXPECT_EQ(isPermanentLoginError(wrap("login failed", IdPError{c.status, c.code, ""}.toError())),
              c.permanent);
  }
  EXPECT_EQ(IdPError({599, "", ""}).text(), "token endpoint returned 599 ");
  EXPECT_TRUE(isPermanentLoginError(wrap("x", errInvalidLoginConfiguration)));
  EXPECT_FALSE(isPermanentLoginError(Error("connection refused")));
}

}  // namespace
}  // namespace tessaline
