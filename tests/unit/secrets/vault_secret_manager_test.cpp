/*
 * Tests the Vault-backed secret manager against an in-process fake of Vault's HTTP API, checking
 * which requests it sends, what value or error message it returns and how it retries. Each fixture
 * test gets an environment through mapEnv with VAULT_ADDR pointing at the fake, then runs
 * NewVaultSecretManager and GetSecret to completion on a CoroutineRunner. The fake records every
 * request, so tests can count and inspect them, and failFirst queues failing statuses that are
 * answered ahead of normal routing.
 */
#include "secrets/vault_secret_manager.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "unit/secrets/secrets_test_support.hpp"
#include "unit/support/test_server.hpp"

namespace tessaline {
namespace {

using namespace testing;
using net::testing::RawRequest;
using net::testing::TestServer;
using namespace std::chrono_literals;

// The reason phrase "X" is arbitrary, and Content-Length is the body's byte count, so each answer
// is one complete JSON response.
void answer(boost::asio::ip::tcp::socket& s, int status, const std::string& body) {
  TestServer::send(s, "HTTP/1.1 " + std::to_string(status) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Vault's HTTP API as far as the back-end uses it: AppRole and Kubernetes
// logins, KV version 1 under "kv1", version 2 under "secret" and "team/kv".
class FakeVault {
 public:
  // The server calls handle for every request it receives, then writes the pair handle returns as
  // the reply.
  FakeVault()
      : server_([this](auto& s, const RawRequest& r) {
          auto [status, body] = handle(r);
          answer(s, status, body);
          return true;
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<RawRequest> requests() { return server_.requests(); }
  // Statuses answered before the real answer, one per request.
  void failFirst(std::deque<int> statuses) {
    std::lock_guard lock(mu_);
    failures_ = std::move(statuses);
  }

 private:
  // Runs on the server's thread while tests call failFirst from their own thread, so both take
  // mu_.
  std::pair<int, std::string> handle(const RawRequest& r) {
    std::lock_guard lock(mu_);
    // Queued failures are consumed before any routing, so a login request would take one too.
    if (!failures_.empty()) {
      int status = failures_.front();
      failures_.pop_front();
      return {status, R"({"errors":["temporarily unavailable"]})"};
    }
    // An empty body is treated as an empty object so that the value lookups below fall back to "".
    auto body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    // Both the default approle mount and the custom mount "ar2" accept the same credentials.
    if (r.target == "/v1/auth/approle/login" || r.target == "/v1/auth/ar2/login") {
      if (body.value("role_id", "") == "role-1" && body.value("secret_id", "") == "sid-1") {
        return {200, R"({"auth":{"client_token":"tok-approle","lease_duration":60}})"};
      }
      return {400, R"({"errors":["invalid role or secret ID"]})"};
    }
    if (r.target == "/v1/auth/kubernetes/login") {
      if (body.value("jwt", "") == "k8s.jwt.value" && body.value("role", "") == "reader") {
        return {200, R"({"auth":{"client_token":"tok-k8s"}})"};
      }
      // A successful login with no auth section is what makes the manager report that no token was
      // returned.
      if (body.value("role", "") == "empty") return {200, R"({"auth":null})"};
      return {403, R"({"errors":["permission denied"]})"};
    }
    auto token = r.header("X-Vault-Token").value_or("");
    // The token check sits ahead of every data path, so any read without a known token gets 403
    // with two errors.
    if (token != "tok-approle" && token != "tok-k8s" && token != "tok-env") {
      return {403, R"({"errors":["permission denied","invalid token"]})"};
    }
    // The namespace header must be "team" for the namespaced path and must be absent for app/db.
    const bool ns = r.header("X-Vault-Namespace").value_or("") == "team";
    if (r.target == "/v1/secret/data/app/db" && !ns) {
      return {200,
              R"({"data":{"data":{"user":"u","pass":"<p&ss>","n":3},"metadata":{"version":2}}})"};
    }
    // Matches only when the space in "my secret" is percent-encoded and the mount's slashes are
    // trimmed.
    if (r.target == "/v1/team/kv/data/my%20secret" && ns) {
      return {200, R"({"data":{"data":{"k":"in-namespace"},"metadata":{}}})"};
    }
    // A 404 that still carries a data section whose data is null, as for a deleted version; the
    // test expects "no data found" here, not "secret not found".
    if (r.target == "/v1/secret/data/deleted") {
      return {404, R"({"data":{"data":null,"metadata":{"deletion_time":"2024-01-01T00:00:00Z"}}})"};
    }
    // Keys are sent out of order so the test can check that the manager sorts them.
    if (r.target == "/v1/kv1/plain") return {200, R"({"data":{"b":"2","a":"1"}})"};
    return {404, R"({"errors":[]})"};
  }

  std::mutex mu_;
  std::deque<int> failures_;
  // Declared last so it is destroyed first, which stops the handler before mu_ and failures_,
  // which it uses, are destroyed.
  TestServer server_;
};

class VaultTest : public ::testing::Test {
 protected:
  BackendSettings settings(std::map<std::string, std::string> env) {
    BackendSettings s;
    s.io = &runner_.io();
    // emplace leaves a test-supplied VAULT_ADDR in place; otherwise the fake's address is added.
    env.emplace("VAULT_ADDR", vault_.url());
    s.getenv = mapEnv(std::move(env));
    // Shrinks retry waits so that the retry tests run fast.
    s.backoffScale = 0.001;
    return s;
  }
  Result<SecretManagerPtr> make(const VaultConfig& config,
                                std::map<std::string, std::string> env = {}) {
    auto s = settings(std::move(env));
    return runner_.run(NewVaultSecretManager(config, s));
  }
  Result<std::string> get(SecretManager& m, std::string name) {
    return runner_.run(m.GetSecret(std::move(name)));
  }

  CoroutineRunner runner_;
  FakeVault vault_;
};

VaultConfig withAuth(VaultAuthConfig auth) {
  VaultConfig c;
  c.Auth = std::move(auth);
  return c;
}

TEST_F(VaultTest, AppRoleLoginThenKVVersion2Read) {
  VaultAuthConfig auth{"approle", "", "role-1", "SECRET_ID", "", "", ""};
  auto m = make(withAuth(auth), {{"SECRET_ID", "sid-1"}});
  ASSERT_TRUE(m) << m.error().message();
  auto v = get(**m, "app/db");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, R"({"n":3,"pass":"\u003cp\u0026ss\u003e","user":"u"})");
  auto reqs = vault_.requests();
  // Exactly one login PUT followed by one read that carries the token the login returned.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/v1/auth/approle/login");
  EXPECT_EQ(reqs[1].header("X-Vault-Token"), "tok-approle");
}

TEST_F(VaultTest, KubernetesLoginSendsTheTrimmedServiceAccountToken) {
  auto path = ::testing::TempDir() + "/sa-token";
  // Leading spaces and a trailing newline are written; the fake accepts only the bare JWT, so
  // success proves trimming.
  std::ofstream(path) << "  k8s.jwt.value\n";
  // A mount of "/" still reaches /v1/auth/kubernetes/login, the only path where the fake issues
  // tok-k8s.
  auto m = make(withAuth({"kubernetes", "/", "", "", "", "reader", path}));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(get(**m, "app/db"));

  auto empty = make(withAuth({"kubernetes", "", "", "", "", "empty", path}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no token was returned after kubernetes login");
  auto missing = make(withAuth({"kubernetes", "", "", "", "", "reader", path + ".none"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message().rfind("failed to read Kubernetes service account token: open ", 0),
      0u);
}

TEST_F(VaultTest, TokenFromTheEnvironmentNamespaceAndKVVersion1) {
  VaultConfig ns;
  ns.Namespace = "team";
  // Leading and trailing slashes are dropped, giving /v1/team/kv/data/my%20secret.
  ns.Mount = "/team/kv/";
  auto m = make(ns, {{"VAULT_TOKEN", "tok-env"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(*get(**m, "my secret"), R"({"k":"in-namespace"})");

  VaultConfig v1;
  v1.Mount = "kv1";
  v1.KVVersion = 1;
  // The fifth field names the environment variable that holds the token.
  v1.Auth = VaultAuthConfig{"token", "", "", "", "MY_TOKEN", "", ""};
  auto m1 = make(v1, {{"MY_TOKEN", "tok-env"}});
  ASSERT_TRUE(m1);
  // KV version 1 reads /v1/kv1/plain with no "data/" segment.
  EXPECT_EQ(*get(**m1, "plain"), R"({"a":"1","b":"2"})");
  // Without an auth section no login request was made.
  for (const auto& r : vault_.requests()) EXPECT_EQ(r.target.find("/login"), std::string::npos);
}

TEST_F(VaultTest, ErrorsCarryVaultsOwnMessages) {
  auto m = make(VaultConfig{}, {{"VAULT_TOKEN", "tok-env"}});
  ASSERT_TRUE(m);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing",
       "failed to retrieve Vault secret nothing: secret not found: at secret/data/nothing"},
      {"deleted", "no data found for secret deleted"},
  };
  for (const auto& [name, want] : cases) {
    auto v = get(**m, name);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), want);
  }
  auto denied = make(VaultConfig{}, {{"VAULT_TOKEN", "wrong"}});
  ASSERT_TRUE(denied);
  auto v = get(**denied, "app/db");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "failed to retrieve Vault secret app/db: error encountered while reading secret at "
            "secret/data/app/db: Error making API request. URL: GET " +
                vault_.url() +
                "/v1/secret/data/app/db Code: 403. Errors: * permission denied * invalid token");

  // The second field selects the auth mount, so this login goes to /v1/auth/ar2/login and gets the
  // fake's 400.
  auto login = make(withAuth({"approle", "ar2", "role-1", "SID", "", "", ""}), {{"SID", "bad"}});
  ASSERT_FALSE(login);
  EXPECT_NE(login.error().message().find("failed to login with approle: "), std::string::npos);
  EXPECT_NE(login.error().message().find("invalid role or secret ID"), std::string::npos);
}

TEST_F(VaultTest, LoginSettingsThatCannotWork) {
  struct Case {
    VaultConfig config;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {withAuth({"approle", "", "role-1", "SID", "", "", ""}),
       {{"SID", ""}},
       "environment variable SID for Vault secret ID not set"},
      {withAuth({"token", "", "", "", "", "", ""}),
       {},
       "environment variable VAULT_TOKEN for the Vault token not set"},
      {withAuth({"ldap", "", "", "", "", "", ""}),
       {},
       R"(unsupported Vault auth type "ldap" (valid: approle, token, kubernetes))"},
      {VaultConfig{},
       {{"VAULT_SKIP_VERIFY", "true"}},
       "failed to create Vault client: VAULT_SKIP_VERIFY is not supported"},
      {VaultConfig{},
       {{"VAULT_CLIENT_TIMEOUT", "soon"}},
       R"(failed to create Vault client: could not parse VAULT_CLIENT_TIMEOUT "soon")"},
      {VaultConfig{},
       {{"VAULT_CACERT", "/nonexistent/ca.pem"}},
       "failed to create Vault client: loading VAULT_CACERT: open /nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    auto m = make(c.config, c.env);
    ASSERT_FALSE(m) << c.want;
    // Each expected message is checked as a prefix.
    EXPECT_EQ(m.error().message().rfind(c.want, 0), 0u) << m.error().message();
  }
}

TEST_F(VaultTest, RetriesServerErrorsAnd412ButNot501) {
  auto m = make(VaultConfig{}, {{"VAULT_TOKEN", "tok-env"}});
  ASSERT_TRUE(m);
  vault_.failFirst({500, 412});
  // The first attempt gets 500, the first retry 412, and the second retry succeeds.
  EXPECT_TRUE(get(**m, "app/db"));  // the default two retries suffice
  vault_.failFirst({503, 503, 503});
  // Three 503s use up the first attempt and both retries; the error reports the last one.
  auto exhausted = get(**m, "app/db");
  ASSERT_FALSE(exhausted);
  EXPECT_NE(exhausted.error().message().find("Code: 503. Errors: * temporarily unavailable"),
            std::string::npos);
  vault_.failFirst({501});
  std::size_t before = vault_.requests().size();
  EXPECT_FALSE(get(**m, "app/db"));
  // A 501 is not retried, so exactly one request is added.
  EXPECT_EQ(vault_.requests().size(), before + 1);

  // With zero retries, a single 500 ends the read.
  auto once = make(VaultConfig{}, {{"VAULT_TOKEN", "tok-env"}, {"VAULT_MAX_RETRIES", "0"}});
  ASSERT_TRUE(once);
  vault_.failFirst({500});
  EXPECT_FALSE(get(**once, "app/db"));
}

TEST(VaultTimeout, AServerThatNeverAnswersEndsWithinTheClientTimeout) {
  CoroutineRunner runner;
  TestServer silent([](auto& s, const RawRequest&) {
    TestServer::waitForClose(s);
    return false;
  });
  BackendSettings s;
  s.io = &runner.io();
  s.getenv = mapEnv({{"VAULT_ADDR", silent.url("")},
                     {"VAULT_TOKEN", "t"},
                     {"VAULT_CLIENT_TIMEOUT", "300ms"},
                     {"VAULT_MAX_RETRIES", "1"}});
  s.backoffScale = 0.001;
  auto m = runner.run(NewVaultSecretManager(VaultConfig{}, s));
  ASSERT_TRUE(m);
  auto start = std::chrono::steady_clock::now();
  auto v = runner.run((*m)->GetSecret("x"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(v);
  // Two attempts (the first plus one retry) each wait out the 300 ms timeout, so at least about
  // 600 ms pass; 550 ms leaves slack.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tessaline
