/*
 * Tests SecretResolver, which replaces ${alias:reference} placeholders in a string with values
 * from named sources. It also tests resolveSecrets, which builds each configured back-end through
 * SecretSources and substitutes values through a whole Config. The fixture pairs an environment
 * source over a map with an in-memory store, and it resolves with a fresh resolver each time while
 * keeping one SecretRegistry. That lets tests read the per-call substitution count and see which
 * values were registered for redaction. A stored secret that is a JSON object can be indexed by a
 * key after its name; any failure ends the pass and comes back as the error.
 */
#include "secrets/secret_resolver.hpp"

#include <gtest/gtest.h>

#include "redact/secret_registry.hpp"
#include "unit/secrets/secrets_test_support.hpp"

namespace tessaline {
namespace {

using namespace testing;
namespace asio = boost::asio;

class ResolverTest : public ::testing::Test {
 protected:
  // The store holds a JSON object, a secret under the empty name, text that is not JSON, a JSON
  // array, and a value that itself looks like a placeholder.
  ResolverTest()
      : store_({{"db", R"({"user":"app","pass":"s3cr3t-pass","port":12,"on":true,)"
                       R"("nested":{"z":1,"a":"<&>"},"big":1e21,"tiny":1.5})"},
                {"", "empty-name-secret"},
                {"plain", "not json at all"},
                {"list", "[1,2,3]"},
                {"tricky", "${env:HOME}"}}),
        env_(mapEnv({{"A", "alpha"}, {"B", "beta"}, {"EMPTY", ""}, {"HOME", "/root"}})) {}

  // A new resolver per call makes count_ cover only this text, while registry_ keeps what every
  // earlier call registered.
  Result<std::string> resolve(const std::string& text) {
    SecretResolver resolver({{"env", &env_}, {"store", &store_}}, registry_);
    auto r = runner_.run(resolver.resolveString(text));
    count_ = resolver.count();
    return r;
  }

  CoroutineRunner runner_;
  MapSecrets store_;
  EnvSecrets env_;
  SecretRegistry registry_;
  int count_ = 0;
};

TEST_F(ResolverTest, ReplacesPlaceholdersByTheirValues) {
  struct Case {
    std::string text, want;
    int count;
  };
  const std::vector<Case> cases = {
      {"${env:EMPTY}", "", 1},
      {"x ${env:A} and ${env:B}!", "x alpha and beta!", 2},
      {"${nobody:thing}", "${nobody:thing}", 0},
      {"${USER} ${a:{b}}", "${USER} ${a:{b}}", 0},
      {"${store::}", "empty-name-secret", 1},  // the empty name
      {"${store:db:user}", "app", 1},
      {"${store:db:port}", "12", 1},
      {"${store:db:on}", "true", 1},
      {"${store:db:nested}", R"({"a":"\u003c\u0026\u003e","z":1})", 1},
      {"${store:db:big}", "1e+21", 1},
      {"${store:db:tiny}", "1.5", 1},
      {"${store:tricky}", "${env:HOME}", 1},  // a value is never scanned again
  };
  for (const Case& c : cases) {
    auto got = resolve(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(count_, c.count) << c.text;
  }
  // An empty key after the colon behaves like no key: the whole stored text comes back.
  auto whole = resolve("${store:db:}");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, *resolve("${store:db}"));
  EXPECT_NE(whole->find("s3cr3t-pass"), std::string::npos);
}

TEST_F(ResolverTest, ReportsWhyAValueCannotBePicked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"${store:plain:k}", "failed to parse secret plain as JSON: "},
      {"${store:list:k}", "failed to parse secret list as JSON: the secret is a JSON array"},
      {"${store:db:missing}", "key missing not found in secret db"},
      {"${env:UNSET}", "environment variable UNSET is not set"},
      {"${store:absent}", "no secret absent"},
  };
  for (const auto& [text, want] : cases) {
    auto got = resolve(text);
    ASSERT_FALSE(got) << text;
    // rfind at position 0 is a prefix test, so any parser detail after "as JSON: " may vary.
    EXPECT_EQ(got.error().message().rfind(want, 0), 0u) << got.error().message();
    // No part of the secret's text is quoted in the error.
    EXPECT_EQ(got.error().message().find("not json"), std::string::npos);
  }
}

TEST_F(ResolverTest, AFailureLeavesTheLaterPlaceholdersAndIsReturned) {
  // Resolution stops at the unset variable, and that error is what the call returns.
  auto got = resolve("${env:A} ${env:UNSET} ${env:B}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "environment variable UNSET is not set");
  // The value substituted before the failure stays hidden.
  EXPECT_EQ(registry_.replace("alpha!"), "alpha!");  // shorter than 6 bytes: never registered
  // The pass value was registered on fetch even though a later placeholder fails.
  auto again = resolve("${store:db:pass} ${store:db:missing}");
  ASSERT_FALSE(again);
  EXPECT_EQ(registry_.replace("s3cr3t-pass"), "[REDACTED]");
}

TEST_F(ResolverTest, FetchedAndSubstitutedValuesAreHidden) {
  ASSERT_TRUE(resolve("${store:db:user}"));
  // The whole fetched text is registered, not only the member used.
  EXPECT_EQ(registry_.replace(R"(x {"user":"app","pass":"s3cr3t-pass","port":12,"on":true,)"
                              R"("nested":{"z":1,"a":"<&>"},"big":1e21,"tiny":1.5} y)"),
            "x [REDACTED] y");
}

// A configuration whose placeholders touch every kind of field.
Config sampleConfig() {
  Config c;
  c.APIKey = "${store:db:pass}";
  c.Login.emplace();
  c.Login->ClientSecret = "${store:db:user}-${store:db}";
  // The header's key holds a placeholder too, but only values are resolved.
  c.Login->Headers = {{"${env:A}", "v-${env:B}"}};
  // Strings nested in arrays and objects inside the claims are resolved; the number and the null
  // stay as they are.
  c.Login->JWTClaims = nlohmann::json::parse(R"({"k":["${env:A}",{"d":"${env:B}"},3,null]})");
  c.Relay.Headers = {{"X-Key", "${store:db:port}"}};
  c.Relay.AllowedHosts = {"${env:A}.example"};
  SecretsManagerConfig vault;
  vault.Type = "hashicorp_vault";
  vault.Vault.emplace();
  vault.Vault->Address = "${env:A}";
  c.SecretsManagers["store"] = vault;
  return c;
}

TEST(ResolveSecrets, WalksTheWholeRecordFetchingEachSecretOnce) {
  CoroutineRunner runner;
  CapturedLog log;
  SecretRegistry registry;
  // A shared pointer keeps the store, and its fetch counts, reachable after the back-end built
  // from it is handed over.
  auto store = std::make_shared<MapSecrets>(
      std::map<std::string, std::string>{{"db", R"({"user":"app","pass":"p4ssword","port":8})"}});
  std::vector<std::string> addressesSeen;
  SecretSources sources{
      [&](const SecretsManagerConfig& entry) -> asio::awaitable<Result<SecretManagerPtr>> {
        addressesSeen.push_back(entry.Vault->Address);
        // The factory must return an owning SecretManagerPtr, so this wrapper forwards each fetch
        // to the shared store.
        struct Forward : SecretManager {
          std::shared_ptr<MapSecrets> inner;
          asio::awaitable<Result<std::string>> GetSecret(std::string name) override {
            co_return co_await inner->GetSecret(std::move(name));
          }
        };
        auto f = std::make_unique<Forward>();
        f->inner = store;
        co_return SecretManagerPtr(std::move(f));
      },
      mapEnv({{"A", "alpha"}, {"B", "beta"}})};
  Config c = sampleConfig();
  auto st = runner.run(resolveSecrets(c, sources, registry, log.log));
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(c.APIKey, "p4ssword");
  EXPECT_EQ(c.Login->ClientSecret, R"(app-{"user":"app","pass":"p4ssword","port":8})");
  EXPECT_EQ(c.Login->Headers, (StringMap{{"${env:A}", "v-beta"}}));  // keys stay as written
  EXPECT_EQ(c.Login->JWTClaims.dump(), R"({"k":["alpha",{"d":"beta"},3,null]})");
  EXPECT_EQ(c.Relay.Headers.at("X-Key"), "8");
  EXPECT_EQ(c.Relay.AllowedHosts[0], "alpha.example");
  // The back-end was made from the entry as written; the walk then filled it.
  EXPECT_EQ(addressesSeen, std::vector<std::string>{"${env:A}"});
  EXPECT_EQ(c.SecretsManagers["store"]->Vault->Address, "alpha");
  // db is named by four placeholders yet fetched once, so fetched values are reused across the
  // walk.
  EXPECT_EQ(store->fetches["db"], 1);
  // Nine placeholders: APIKey 1, ClientSecret 2, the login header value 1, the claims 2, and one
  // each in the relay header, allowed host and vault address. Three fetches matches one each for
  // db, A and B.
  EXPECT_NE(log.text().find(R"("msg":"Secret placeholders resolved","placeholders":9,)"
                            R"("fetches":3)"),
            std::string::npos)
      << log.text();
}

TEST(ResolveSecrets, ABackEndThatCannotBeMadeStopsThePass) {
  CoroutineRunner runner;
  CapturedLog log;
  SecretRegistry registry;
  SecretSources sources{
      [](const SecretsManagerConfig&) -> asio::awaitable<Result<SecretManagerPtr>> {
        co_return fail("connection refused");
      },
      mapEnv({{"A", "alpha"}})};
  Config c = sampleConfig();
  auto st = runner.run(resolveSecrets(c, sources, registry, log.log));
  ASSERT_FALSE(st);
  // The factory's error is wrapped with the alias of the entry it failed for.
  EXPECT_EQ(st.error().message(), "failed to initialize secret manager store: connection refused");
  EXPECT_EQ(c.Relay.AllowedHosts[0], "${env:A}.example");  // nothing substituted
  EXPECT_EQ(log.text(), "");

  Config none;
  none.Relay.URL = "http://up/";
  // This record has no secrets managers, so the failing factory is never called and the pass
  // succeeds.
  ASSERT_TRUE(runner.run(resolveSecrets(none, sources, registry, log.log)));
  EXPECT_EQ(log.text(), "");  // no placeholder, no summary
}

}  // namespace
}  // namespace tessaline
