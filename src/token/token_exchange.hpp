#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "client/http_client.hpp"
#include "config/config.hpp"
#include "ops/logging.hpp"
#include "ops/metrics.hpp"
#include "token/templates.hpp"
#include "token/token.hpp"
#include "token/token_response.hpp"

namespace tessaline {

// Talks to the identity provider's token endpoint: one login or refresh
// request at a time (the token store serialises renewals), logins retried
// with backoff, and renewals that try a refresh before logging in.
class TokenExchange {
 public:
  struct Dependencies {
    net::HttpClient& client;
    Metrics& metrics;
    Logger log;
    TokenRegistrar registerToken;
    std::function<TokenPtr()> heldToken;  // the store's current token
    EnvironmentLookup getenv = processEnvironment;
    std::function<SystemTime()> clock = {};
  };
  explicit TokenExchange(Dependencies deps);

  boost::asio::awaitable<Result<TokenPtr>> renewToken(ConfigPtr config);
  boost::asio::awaitable<Result<TokenPtr>> doLoginWithRetry(ConfigPtr config);
  boost::asio::awaitable<Result<TokenPtr>> doLogin(ConfigPtr config);
  boost::asio::awaitable<Result<TokenPtr>> doRefresh(ConfigPtr config);
  // Sends one token request and returns the decoded JSON object of a 2xx
  // answer, an IdPError for other statuses, or the transport's error. The
  // tokens of a 2xx answer, found under the member names `tokenMembers` maps
  // AccessToken and RefreshToken to, are registered before the answer is
  // logged.
  boost::asio::awaitable<Result<nlohmann::json>> doTokenRequest(net::HttpRequest request,
                                                                int64_t limitSeconds,
                                                                std::string_view kind,
                                                                const StringMap& tokenMembers);

 private:
  // The login credentials with "$" expansion applied, kept per configuration
  // record: a value is expanded once, and only a result that again starts
  // with "$" is expanded at the next login.
  struct Credentials {
    std::weak_ptr<const Config> owner;
    std::string user, password, authString;
  };
  // One login or refresh request, as it is sent and logged.
  struct TokenCall {
    std::string_view kind;  // "Login", "Refresh"
    std::string method;
    std::string url;
    StringMap headers;
    std::string body;
    int64_t timeout = 0;
    const StringMap* parameters = nullptr;  // where the answer keeps its tokens; in the record
    std::string_view success;               // logged with the token obtained
  };
  // Sends the request and makes a token of its answer.
  boost::asio::awaitable<Result<TokenPtr>> requestToken(ConfigPtr config, TokenCall call);
  LoginConfig expandedLogin(const ConfigPtr& config);
  SystemTime now() const;

  Dependencies deps_;
  Credentials credentials_;
};

}  // namespace tessaline
