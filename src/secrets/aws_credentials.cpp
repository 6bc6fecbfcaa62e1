/*
 * Finds AWS credentials by the default chain and keeps the first success for later calls.
 * credentials() checks the cache, find() tries the settings' profile or the environment's keys and
 * web identity, and fromProfile() continues with the profile's keys, web identity, container
 * endpoints and the instance metadata service. Each network step goes through a lazily built
 * ServiceClient with awsRetryPolicy: http_ for STS and containers, imds_ for instance metadata.
 * Also provides the XML element lookup used for STS answers and retry decisions, and the service
 * endpoint choice.
 */
#include "secrets/aws_credentials.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "secrets/secret_json.hpp"

namespace tessaline {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Surrounding spaces and letter case are ignored: " TRUE " is true, "1" is false.
bool isTrue(std::string_view v) {
  return equalFoldAscii(trimSpace(v), "true");
}

// Decodes the five named XML entities and numeric references in a single pass, so "&amp;lt;"
// becomes "&lt;" and not "<".
std::string decodeEntities(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t semi = s.find(';', i);
    // A '&' whose ';' is missing or more than 10 characters away is copied as a lone character and
    // scanning resumes right after it.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    static const std::pair<std::string_view, char> named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [n, c] : named) {
      if (name == n) {
        out.push_back(c);
        done = true;
      }
    }
    if (!done && name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t code = 0;
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // Digits must fill the whole reference and the value must be a Unicode code point; otherwise
      // the reference is copied untouched below.
      if (ec == std::errc() && p == digits.data() + digits.size() && code <= 0x10FFFF) {
        appendRune(out, static_cast<char32_t>(code));
        done = true;
      }
    }
    // Unknown references are kept as written, including their ';'.
    if (!done) {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi + 1;
  }
  return out;
}

// Members that are missing or not strings read as empty; the token may be empty, but both keys
// must be present.
Result<AwsCredentials> credentialsFromJson(std::string_view body, std::string_view tokenMember) {
  auto parsed = parseSecretJson(body);
  if (!parsed || !parsed->is_object()) return fail("the credentials answer is not a JSON object");
  auto text = [&](std::string_view member) {
    auto it = parsed->find(member);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AwsCredentials c{text("AccessKeyId"), text("SecretAccessKey"), text(tokenMember)};
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    return fail("the credentials answer has no AccessKeyId or SecretAccessKey");
  }
  return c;
}

// Plain http is allowed for container credentials only on loopback and the
// container agents' link-local addresses, as the SDKs allow it.
bool containerHostAllowed(std::string_view url) {
  auto parts = net::splitUrl(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http") return false;
  // localhost is accepted by name; any other name fails make_address and is refused for plain
  // http.
  if (parts->host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(parts->host, ec);
  if (ec) return false;
  if (addr.is_loopback()) return true;
  return parts->host == "169.254.170.2" || parts->host == "169.254.170.23" ||
         addr == asio::ip::make_address("fd00:ec2::23", ec);
}

// The default web identity session name: nanoseconds since the epoch as decimal digits.
std::string nowNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

// A plain text search: only the literal "<tag>" matches, so an element with attributes or inner
// spaces is not found, and the closing tag is looked for after the first opening one.
std::optional<std::string> xmlElementText(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  std::size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return decodeEntities(xml.substr(start, end - start));
}

std::string awsEndpoint(const EnvGetter& getenv, std::string_view serviceVariable,
                        std::string_view prefix, std::string_view region) {
  if (!isTrue(envOrEmpty(getenv, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    for (std::string_view variable : {serviceVariable, std::string_view("AWS_ENDPOINT_URL")}) {
      if (auto v = envOrEmpty(getenv, variable); !v.empty()) return v;
    }
  }
  std::string suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + std::string(prefix) + "." + std::string(region) + suffix;
}

RetryPolicy awsRetryPolicy(const BackendSettings& backend,
                           std::chrono::milliseconds attemptTimeout) {
  RetryPolicy p;
  p.maxAttempts = 3;
  // The backend's attempt timeout, when set, overrides the caller's default.
  p.attemptTimeout = backend.attemptTimeout.value_or(attemptTimeout);
  p.retryAnswer = [](const ServiceResponse& r) {
    if (r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504) return true;
    std::string type = headerValue(r, "X-Amzn-Errortype");
    // The error type comes from the X-Amzn-Errortype header, else the JSON body's "__type", else
    // the XML body's <Code>.
    if (type.empty()) {
      auto body = parseSecretJson(r.body);
      if (body && body->is_object() && body->contains("__type") && (*body)["__type"].is_string()) {
        type = (*body)["__type"].get<std::string>();
      } else if (auto code = xmlElementText(r.body, "Code")) {
        type = *code;
      }
    }
    // Strips a namespace before '#' and a suffix after ':': "ns#ThrottlingException:extra" becomes
    // "ThrottlingException".
    type = type.substr(type.rfind('#') == std::string::npos ? 0 : type.rfind('#') + 1);
    type = type.substr(0, type.find(':'));
    for (std::string_view retryable :
         {"Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
          "TooManyRequestsException", "ProvisionedThroughputExceededException",
          "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
          "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
          "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException"}) {
      if (type == retryable) return true;
    }
    return false;
  };
  p.backoff = [random = backend.random, scale = backend.backoffScale](int retry) {
    // The doubling stops after 10 retries and the wait is capped at 20 seconds before scaling:
    // retry 2 with random() giving 0.5 waits 0.5 * 4 = 2 s, that is 2000 ms times backoffScale.
    double seconds = std::min(20.0, random() * static_cast<double>(1 << std::min(retry, 10)));
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 * scale));
  };
  return p;
}

AwsCredentialChain::AwsCredentialChain(AwsConfig config, const BackendSettings& backend)
    : config_(std::move(config)), backend_(backend) {}

// Built on first use with the backend's proxies and trusted roots; backend_.io must outlive the
// chain.
ServiceClient& AwsCredentialChain::http() {
  if (!http_) {
    net::TransportSettings t;
    t.proxies = backend_.proxies;
    t.trustedRoots = backend_.trustedRoots;
    http_ = std::make_unique<ServiceClient>(*backend_.io, std::move(t));
  }
  return *http_;
}

RetryPolicy AwsCredentialChain::policy(std::chrono::milliseconds attemptTimeout) const {
  return awsRetryPolicy(backend_, attemptTimeout);
}

// Only a success is cached; a failed search is not remembered, so the next call searches again.
asio::awaitable<Result<AwsCredentials>> AwsCredentialChain::credentials() {
  if (found_) co_return *found_;
  auto c = co_await find();
  if (!c) co_return fail(wrap("failed to refresh cached credentials", c.error()));
  found_ = *c;
  co_return *c;
}

asio::awaitable<Result<AwsCredentials>> AwsCredentialChain::find() {
  const EnvGetter& env = backend_.getenv;
  // A profile named in the settings takes precedence over everything in the environment.
  if (config_.profileFromSettings) co_return co_await fromProfile();
  std::string id = envOrEmpty(env, "AWS_ACCESS_KEY_ID");
  if (id.empty()) id = envOrEmpty(env, "AWS_ACCESS_KEY");
  std::string secret = envOrEmpty(env, "AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = envOrEmpty(env, "AWS_SECRET_KEY");
  // An access key alone or a secret alone is not enough and the search moves on.
  if (!id.empty() && !secret.empty()) {
    co_return AwsCredentials{id, secret, envOrEmpty(env, "AWS_SESSION_TOKEN")};
  }
  if (auto file = envOrEmpty(env, "AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    co_return co_await webIdentity(file, envOrEmpty(env, "AWS_ROLE_ARN"),
                                   envOrEmpty(env, "AWS_ROLE_SESSION_NAME"));
  }
  co_return co_await fromProfile();
}

asio::awaitable<Result<AwsCredentials>> AwsCredentialChain::fromProfile() {
  const auto& p = config_.profileValues;
  auto value = [&](const char* key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  const std::string where = "profile " + config_.profile;
  // Refused before looking at the profile's keys, so a profile with source_profile fails even if
  // it also holds keys.
  if (!value("source_profile").empty() || !value("credential_source").empty()) {
    co_return fail(where +
                   ": assuming a role through source_profile or credential_source is "
                   "not supported; give the role's credentials another way");
  }
  if (!value("aws_access_key_id").empty() && !value("aws_secret_access_key").empty()) {
    co_return AwsCredentials{value("aws_access_key_id"), value("aws_secret_access_key"),
                             value("aws_session_token")};
  }
  if (!value("web_identity_token_file").empty()) {
    co_return co_await webIdentity(value("web_identity_token_file"), value("role_arn"),
                                   value("role_session_name"));
  }
  if (!value("sso_session").empty() || !value("sso_start_url").empty() ||
      !value("credential_process").empty()) {
    co_return fail(where +
                   ": single sign-on and credential_process credentials are not "
                   "supported");
  }
  const EnvGetter& env = backend_.getenv;
  // The relative URI is appended to the fixed container agent address without a host check; only
  // the full URI is checked by containerHostAllowed.
  if (auto relative = envOrEmpty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
      !relative.empty()) {
    co_return co_await container("http://169.254.170.2" + relative);
  }
  if (auto full = envOrEmpty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    if (!containerHostAllowed(full)) {
      co_return fail("AWS_CONTAINER_CREDENTIALS_FULL_URI " + quote(full) +
                     ": plain http is allowed only to loopback or the container agent");
    }
    co_return co_await container(full);
  }
  if (isTrue(envOrEmpty(env, "AWS_EC2_METADATA_DISABLED"))) {
    co_return fail(
        "no AWS credentials found: none in the environment, the shared files (" + where +
        "), a web identity or a container, and the instance metadata service is disabled by "
        "AWS_EC2_METADATA_DISABLED");
  }
  co_return co_await instanceMetadata();
}

asio::awaitable<Result<AwsCredentials>> AwsCredentialChain::webIdentity(
    const std::string& tokenFile, const std::string& roleArn, const std::string& sessionName) {
  // The role ARN and the token file are checked before the region, so those errors come first.
  if (roleArn.empty()) co_return fail("a web identity token file needs a role ARN (AWS_ROLE_ARN)");
  auto token = readWholeFile(tokenFile);
  if (!token) co_return fail(wrap("failed to read the web identity token", token.error()));
  if (config_.region.empty()) {
    co_return fail("an AWS region is required for STS, but was not found");
  }
  net::HttpRequest r;
  r.method = "POST";
  r.url = awsEndpoint(backend_.getenv, "AWS_ENDPOINT_URL_STS", "sts", config_.region);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
  // Every value is form-encoded; the token goes as read from its file.
  r.body = "Action=AssumeRoleWithWebIdentity&RoleArn=" + formEncode(roleArn) +
           "&RoleSessionName=" + formEncode(sessionName.empty() ? nowNanos() : sessionName) +
           "&Version=2011-06-15&WebIdentityToken=" + formEncode(*token);
  auto answer = co_await http().call(std::move(r), policy(30s));
  if (!answer) co_return fail(wrap("AssumeRoleWithWebIdentity", answer.error()));
  // A non-200 answer reports the XML <Code> and <Message> of the STS error, with "unknown error"
  // when there is no Code.
  if (answer->status != 200) {
    co_return fail("AssumeRoleWithWebIdentity: status " + std::to_string(answer->status) + ", " +
                   xmlElementText(answer->body, "Code").value_or("unknown error") + ": " +
                   xmlElementText(answer->body, "Message").value_or(""));
  }
  // Missing elements become empty strings, and the check below rejects empty keys.
  AwsCredentials c{xmlElementText(answer->body, "AccessKeyId").value_or(""),
                   xmlElementText(answer->body, "SecretAccessKey").value_or(""),
                   xmlElementText(answer->body, "SessionToken").value_or("")};
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    co_return fail("AssumeRoleWithWebIdentity: the answer holds no credentials");
  }
  co_return c;
}

asio::awaitable<Result<AwsCredentials>> AwsCredentialChain::container(const std::string& url) {
  const EnvGetter& env = backend_.getenv;
  std::string authorization = envOrEmpty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // A token file, when named, replaces the token from AWS_CONTAINER_AUTHORIZATION_TOKEN, with
  // surrounding whitespace trimmed.
  if (auto file = envOrEmpty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto token = readWholeFile(file);
    if (!token)
      co_return fail(wrap("failed to read the container authorization token", token.error()));
    authorization = std::string(trimSpace(*token));
  }
  net::HttpRequest r;
  r.url = url;
  r.headers.push_back({"Accept", "application/json"});
  if (!authorization.empty()) r.headers.push_back({"Authorization", authorization});
  auto answer = co_await http().call(std::move(r), policy(5s));
  if (!answer) co_return fail(wrap("container credentials", answer.error()));
  if (answer->status != 200) {
    co_return fail("container credentials: status " + std::to_string(answer->status));
  }
  // Container agents name the session token "Token".
  auto c = credentialsFromJson(answer->body, "Token");
  if (!c) co_return fail(wrap("container credentials", c.error()));
  co_return *c;
}

asio::awaitable<Result<AwsCredentials>> AwsCredentialChain::instanceMetadata() {
  const EnvGetter& env = backend_.getenv;
  std::string base = envOrEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  // An explicit endpoint wins; otherwise the endpoint mode "IPv6" (any letter case) chooses the
  // IPv6 address.
  if (base.empty()) {
    base = equalFoldAscii(envOrEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), "IPv6")
               ? "http://[fd00:ec2::254]"
               : "http://169.254.169.254";
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A client of its own with a 1 s connect timeout and without the backend's proxies, unlike
  // http().
  if (!imds_) {
    net::TransportSettings t;
    t.connectTimeout = 1s;
    t.trustedRoots = backend_.trustedRoots;
    imds_ = std::make_unique<ServiceClient>(*backend_.io, std::move(t));
  }
  const std::string what = "no EC2 IMDS role found, ";
  RetryPolicy p = policy(5s);
  // IMDSv2: a session token first; a service that does not know it (404,
  // 405) is asked without one.
  net::HttpRequest tokenRequest;
  tokenRequest.method = "PUT";
  tokenRequest.url = base + "/latest/api/token";
  tokenRequest.headers.push_back({"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600"});
  auto token = co_await imds_->call(std::move(tokenRequest), p);
  if (!token) co_return fail(wrap(what + "instance metadata", token.error()));
  std::string session;
  // Only a 200 gives a session token; 404 and 405 go on without one, any other status and any
  // transport failure end the search.
  if (token->status == 200) {
    session = std::string(trimSpace(token->body));
  } else if (token->status != 404 && token->status != 405) {
    co_return fail(what + "instance metadata token: status " + std::to_string(token->status));
  }
  // Captures session and the retry policy by reference; a non-200 answer becomes an error carrying
  // its status.
  auto get = [&](std::string path) -> asio::awaitable<Result<ServiceResponse>> {
    net::HttpRequest r;
    r.url = base + path;
    if (!session.empty()) r.headers.push_back({"X-Aws-Ec2-Metadata-Token", session});
    auto answer = co_await imds_->call(std::move(r), p);
    if (!answer) co_return fail(answer.error());
    if (answer->status != 200) co_return fail("status " + std::to_string(answer->status));
    co_return std::move(*answer);
  };
  auto roles = co_await get("/latest/meta-data/iam/security-credentials/");
  if (!roles) co_return fail(wrap(what + "instance metadata", roles.error()));
  // The first line of the listing names the role: "app-role\nother" gives "app-role".
  std::string role(trimSpace(roles->body.substr(0, roles->body.find('\n'))));
  if (role.empty()) co_return fail(what + "the instance has no role");
  auto creds = co_await get("/latest/meta-data/iam/security-credentials/" + role);
  if (!creds) co_return fail(wrap(what + "instance metadata", creds.error()));
  auto parsed = parseSecretJson(creds->body);
  // A JSON answer whose "Code" is present but not "Success" is reported with that code; an answer
  // without "Code" goes on to the key check.
  if (parsed && parsed->is_object() && parsed->contains("Code") &&
      parsed->value("Code", "") != "Success") {
    co_return fail(what + "instance metadata answered " + parsed->value("Code", ""));
  }
  auto c = credentialsFromJson(creds->body, "Token");
  if (!c) co_return fail(wrap(what + "instance metadata", c.error()));
  co_return *c;
}

}  // namespace tessaline
