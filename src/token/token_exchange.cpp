/*
 * Obtains tokens from the identity provider by login or refresh. doLogin and doRefresh each
 * assemble a TokenCall from configuration; requestToken turns it into an HTTP request via
 * makeRequest and doTokenRequest, and extractToken builds the Token from the decoded answer.
 * doLoginWithRetry repeats doLogin with backoff, and renewToken tries a refresh first, falling
 * back to that retried login. The only state kept across calls is the cache of expanded
 * credentials, tied to the config object it came from. Clock, metrics, logging, environment and
 * held token all come from injected dependencies.
 */
#include "token/token_exchange.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/saturating_time.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "client/redirect.hpp"
#include "token/grant_request.hpp"
#include "token/idp_error.hpp"
#include "token/retry_delay.hpp"

namespace tessaline {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxAnswerBytes = 1 << 20;

RenewalResult renewalResult(const Result<TokenPtr>& outcome) {
  if (outcome) return RenewalResult::success;
  // A refresh that could not even be sent, for lack of a refresh section or a refresh token,
  // counts as notSent rather than failure in the metrics.
  return is(outcome.error(), errRefreshNotPossible) ? RenewalResult::notSent
                                                    : RenewalResult::failure;
}

// Builds a request with the headers set under their canonical names, a later
// value of a name replacing an earlier one; the body only for POST.
net::HttpRequest makeRequest(std::string method, std::string url, const StringMap& headers,
                             const std::string& body) {
  net::HttpRequest req;
  req.method = method.empty() ? "GET" : std::move(method);
  req.url = std::move(url);
  for (const auto& [name, value] : headers) {
    std::string canonical = canonicalHeaderKey(name);
    std::erase_if(req.headers, [&](const net::Header& h) { return h.name == canonical; });
    req.headers.push_back({std::move(canonical), value});
  }
  // A body on GET or any other non-POST method is dropped, and an empty POST body leaves the
  // request without one.
  if (req.method == "POST" && !body.empty()) req.body = body;
  return req;
}

}  // namespace

TokenExchange::TokenExchange(Dependencies deps) : deps_(std::move(deps)) {}

SystemTime TokenExchange::now() const {
  // An injected clock takes precedence; without one the system clock is used, and logged
  // next-attempt times come from here.
  return deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
}

asio::awaitable<Result<nlohmann::json>> TokenExchange::doTokenRequest(
    net::HttpRequest request, int64_t limitSeconds, std::string_view kind,
    const StringMap& tokenMembers) {
  const auto start = std::chrono::steady_clock::now();
  const std::string type = toLowerAscii(kind);
  struct ObserveOnExit {
    Metrics& metrics;
    const std::string& type;
    std::chrono::steady_clock::time_point start;
    // The destructor records the request duration on every exit path, including the early error
    // returns.
    ~ObserveOnExit() { metrics.observeIdPRequest(type, std::chrono::steady_clock::now() - start); }
  } observe{deps_.metrics, type, start};

  // A timeout below one second, including an unset 0, falls back to 10 seconds.
  request.deadline = saturatingDeadline<std::chrono::steady_clock>(
      start, saturatingSeconds(limitSeconds >= 1 ? limitSeconds : 10));
  auto response = co_await net::sendFollowingRedirects(deps_.client, std::move(request));
  if (!response) co_return fail(response.error());

  // Read at most 1 MiB; the rest of an oversized answer is never read.
  std::string body;
  while (body.size() < kMaxAnswerBytes) {
    auto chunk = co_await response->read();
    if (!chunk) co_return fail(chunk.error());
    if (chunk->empty()) break;
    // The last chunk is cut so that the body stops at exactly kMaxAnswerBytes.
    body.append(*chunk, 0, std::min(chunk->size(), kMaxAnswerBytes - body.size()));
  }
  // Cancelling gives up the rest of the response, which matters when the answer was longer than
  // the cap.
  response->cancel();
  const int status = response->status();
  // The tokens of an answer are registered for masking before the answer is
  // logged, under every member name the mapping gives them.
  if (status >= 200 && status <= 299 && deps_.registerToken) {
    // Only successful answers have their tokens registered; error answers are logged without this
    // step.
    for (const std::string& text : answerTokenTexts(body, tokenMembers)) deps_.registerToken(text);
  }
  deps_.log.debug(std::string(kind) + " response", {{"status", status}, {"body", body}});

  auto decoded = decodeTokenAnswer(body);
  if (status < 200 || status > 299) {
    // The provider's "error" and "error_description" are copied only when they are strings;
    // otherwise the IdP error carries just the status.
    IdPError idp{status, {}, {}};
    if (decoded) {
      if (auto it = decoded->find("error"); it != decoded->end() && it->is_string()) {
        idp.Code = it->get<std::string>();
      }
      if (auto it = decoded->find("error_description"); it != decoded->end() && it->is_string()) {
        idp.Description = it->get<std::string>();
      }
    }
    co_return fail(idp.toError());
  }
  // A 2xx answer that does not decode to a JSON object is an error, reported with its Content-Type
  // and size but not its body.
  if (!decoded) {
    auto contentType = net::findHeader(response->headers(), "Content-Type");
    co_return fail(fmt::format(
        "token endpoint returned {} with a body that is not a JSON object (Content-Type {}, {} "
        "bytes)",
        status, quote(contentType.value_or("")), body.size()));
  }
  co_return std::move(*decoded);
}

LoginConfig TokenExchange::expandedLogin(const ConfigPtr& config) {
  const LoginConfig& login = *config->Login;
  // The cache is rebuilt only when the config object changes; while it stays the same the stored
  // values are reused, and values that no longer start with '$' are not expanded again.
  if (credentials_.owner.lock() != config) {
    credentials_ = {config, login.User, login.Password, login.AuthString};
  }
  for (std::string* value :
       {&credentials_.user, &credentials_.password, &credentials_.authString}) {
    if (!value->empty() && (*value)[0] == '$') *value = expandCredential(*value, deps_.getenv);
  }
  // Returns a copy, so the shared configuration keeps its unexpanded values.
  LoginConfig expanded = login;
  expanded.User = credentials_.user;
  expanded.Password = credentials_.password;
  expanded.AuthString = credentials_.authString;
  return expanded;
}

asio::awaitable<Result<TokenPtr>> TokenExchange::doLogin(ConfigPtr config) {
  if (!config->Login) co_return fail("login configuration is not provided");
  LoginConfig login = expandedLogin(config);
  deps_.log.debug("Sending login request", {{"grant_type", login.GrantType}});
  auto grant = buildGrantRequest(login);
  if (!grant) {
    // The error text joins errInvalidLoginConfiguration's message with that of the grant error.
    co_return fail(Error(errInvalidLoginConfiguration.message() + ": " + grant.error().message(),
                         errInvalidLoginConfiguration, grant.error()));
  }
  // Any grant type forces POST; only a login without a grant type uses login.Method, which
  // defaults to GET.
  std::string method = login.GrantType.empty() ? login.Method : "POST";
  if (method.empty()) method = "GET";
  // Named: g++ 12 destroys a braced temporary argument of a coroutine twice.
  TokenCall call{"Login",
                 std::move(method),
                 login.URL,
                 std::move(grant->headers),
                 std::move(grant->body),
                 login.Timeout,
                 &config->Login->Parameters,
                 "Login successful"};
  co_return co_await requestToken(config, std::move(call));
}

asio::awaitable<Result<TokenPtr>> TokenExchange::doLoginWithRetry(ConfigPtr config) {
  const RetryBounds bounds = retryBounds(config->Login);
  const int64_t attempts = bounds.attempts;
  std::optional<Error> last;
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    Result<TokenPtr> outcome = co_await doLogin(config);
    // Every attempt, successful or not, is counted on its own in the renewal metrics.
    deps_.metrics.observeRenewal("login", renewalResult(outcome));
    if (outcome) {
      if (attempt > 1) {
        deps_.log.info("Login succeeded after retrying",
                       {{"attempt", attempt}, {"attempts", attempts}});
      }
      co_return outcome;
    }
    const Error& err = outcome.error();
    // A permanent error ends the loop at once, without waiting and whatever attempts remain.
    if (isPermanentLoginError(err)) {
      deps_.log.error("Login failed; not retrying because the error is permanent",
                      {{"attempt", attempt}, {"attempts", attempts}, {"error", err}});
      co_return fail(wrap("login failed", err));
    }
    last = err;
    // No wait follows the last failed attempt.
    if (attempt == attempts) {
      deps_.log.error("Login failed; no retries remaining",
                      {{"attempt", attempt}, {"attempts", attempts}, {"error", err}});
      break;
    }
    // `attempt` is the number of the attempt that just failed, so the first wait is the base
    // interval with jitter: 2.5 to 5 s with the defaults.
    auto delay = retryDelay(bounds.base, bounds.upperBound, attempt);
    // The logged next-attempt time uses the injectable clock, while the wait itself runs on the
    // steady timer.
    auto next = now() + std::chrono::duration_cast<SystemTime::duration>(delay);
    deps_.log.warn("Login failed; retrying", {{"attempt", attempt},
                                              {"attempts", attempts},
                                              {"error", err},
                                              {"next_attempt", formatRFC3339(next)}});
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // This is reached only through the break on the last attempt, after `last` was set; retryBounds
  // never gives fewer than one attempt.
  co_return fail(wrap(fmt::format("login failed after {} attempts", attempts), *last));
}

asio::awaitable<Result<TokenPtr>> TokenExchange::doRefresh(ConfigPtr config) {
  if (!config->Refresh) {
    co_return fail(
        Error(errRefreshNotPossible.message() + ": refresh configuration is not provided",
              errRefreshNotPossible));
  }
  const RefreshConfig& refresh = *config->Refresh;
  TokenPtr held = deps_.heldToken ? deps_.heldToken() : nullptr;
  // The held token's refresh token is preferred and refresh.token is only a fallback; having
  // neither is reported as errRefreshNotPossible.
  if ((!held || held->RefreshToken.empty()) && refresh.Token.empty()) {
    co_return fail(Error(errRefreshNotPossible.message() + ": no refresh token available",
                         errRefreshNotPossible));
  }
  PlaceholderTable table = refreshPlaceholders(refresh, held);
  // URL, body and header values are substituted verbatim, while header names are used as written.
  std::string url = substitute(refresh.URL, table);
  std::string body = substitute(refresh.Data, table);
  StringMap headers;
  for (const auto& [name, value] : refresh.Headers) headers[name] = substitute(value, table);
  std::string method = refresh.Method.empty() ? "GET" : refresh.Method;
  // Named: g++ 12 destroys a braced temporary argument of a coroutine twice.
  TokenCall call{"Refresh",           std::move(method),         std::move(url),
                 std::move(headers),  std::move(body),           refresh.Timeout,
                 &refresh.Parameters, "Token refresh successful"};
  co_return co_await requestToken(config, std::move(call));
}

asio::awaitable<Result<TokenPtr>> TokenExchange::requestToken(ConfigPtr config, TokenCall call) {
  deps_.log.debug(
      std::string(call.kind) + " request",
      {{"url", call.url}, {"method", call.method}, {"headers", call.headers}, {"data", call.body}});
  auto answer = co_await doTokenRequest(makeRequest(call.method, call.url, call.headers, call.body),
                                        call.timeout, call.kind, *call.parameters);
  if (!answer) co_return fail(answer.error());
  // The answer's tokens are registered already.
  auto token = extractToken(*answer, *call.parameters, config->Token, nullptr, now());
  if (!token) co_return fail(token.error());
  deps_.log.info(call.success, {{"token", **token}});
  co_return *token;
}

asio::awaitable<Result<TokenPtr>> TokenExchange::renewToken(ConfigPtr config) {
  Result<TokenPtr> refreshed = co_await doRefresh(config);
  deps_.metrics.observeRenewal("refresh", renewalResult(refreshed));
  if (refreshed) co_return refreshed;
  const Error& refreshErr = refreshed.error();
  // Without a login section there is no fallback, so the refresh error is returned wrapped.
  if (!config->Login) co_return fail(wrap("token refresh failed", refreshErr));
  // A refresh that could not be sent is routine and logged at debug level; a refresh the provider
  // rejected is logged as a warning.
  if (is(refreshErr, errRefreshNotPossible)) {
    deps_.log.debug("No refresh token; logging in", {{"reason", refreshErr}});
  } else {
    deps_.log.warn("Token refresh failed; logging in instead", {{"error", refreshErr}});
  }
  // The fallback login runs the full retry loop, so a renewal can wait through several backoff
  // delays.
  Result<TokenPtr> login = co_await doLoginWithRetry(config);
  if (login) co_return login;
  co_return fail(wrap("both refresh and login failed", login.error()));
}

}  // namespace tessaline
