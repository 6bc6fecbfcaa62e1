// The small readers and writers of the cloud back-ends: Signature Version 4,
// the AWS shared files, STS's XML, Key Vault's challenge.
#include <gtest/gtest.h>

#include <fstream>

#include "secrets/aws_config.hpp"
#include "secrets/aws_credentials.hpp"
#include "secrets/aws_sigv4.hpp"
#include "secrets/azure_secret_manager.hpp"
#include "unit/secrets/secrets_test_support.hpp"

namespace tessaline {
namespace {

using namespace testing;

// AWS's published example ("get-vanilla" of the Signature Version 4 test suite).
TEST(AwsSigV4, MatchesThePublishedExample) {
  net::HttpRequest r;
  r.method = "GET";
  r.url = "https://example.amazonaws.com/";
  SystemTime when = std::chrono::system_clock::from_time_t(1440938160);  // 20150830T123600Z
  ASSERT_TRUE(signAwsRequest(r, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
                             "us-east-1", "service", when));
  // The date header is the signing time written as basic ISO 8601 in UTC.
  EXPECT_EQ(net::findHeader(r.headers, "X-Amz-Date"), "20150830T123600Z");
  // The credential scope is key id, the day of the signing time, region, service and the fixed
  // aws4_request; host and x-amz-date are the only signed headers because the request set no
  // others.
  EXPECT_EQ(net::findHeader(r.headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  // Signing again replaces the old signature rather than adding a second one.
  ASSERT_TRUE(signAwsRequest(r, {"AKIDEXAMPLE", "x", "token"}, "us-east-1", "service", when));
  int authorizations = 0;
  // Names are compared exactly, so this count relies on the signer spelling the header the same
  // way each time.
  for (const auto& h : r.headers) authorizations += h.name == "Authorization";
  EXPECT_EQ(authorizations, 1);
  // The session token given on the second call is sent as a header of its own.
  EXPECT_EQ(net::findHeader(r.headers, "X-Amz-Security-Token"), "token");
}

TEST(AwsConfig, ProfilesRegionsAndTheirPrecedence) {
  const std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/aws-config") << "# comment\n[default]\nregion = eu-west-1\n"
                                        "[profile  ops ]\nregion=us-east-2\n"
                                        "s3 =\n  max_concurrent_requests = 10\n"
                                        "aws_access_key_id = FROMCONFIG\n";
  std::ofstream(dir + "/aws-credentials") << "[ops]\naws_access_key_id = FROMCREDENTIALS\n"
                                             "aws_secret_access_key = k\n";
  // emplace leaves keys already in the map alone, so a call's own map could override either file
  // path.
  auto env = [&](std::map<std::string, std::string> more) {
    more.emplace("AWS_CONFIG_FILE", dir + "/aws-config");
    more.emplace("AWS_SHARED_CREDENTIALS_FILE", dir + "/aws-credentials");
    return mapEnv(std::move(more));
  };
  // With no settings and no AWS_PROFILE, the default profile and its region are used.
  auto plain = loadAwsConfig({}, env({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->profile, "default");
  EXPECT_EQ(plain->region, "eu-west-1");

  // The first settings member is the region and the second the profile; a profile named in
  // settings sets profileFromSettings.
  auto ops = loadAwsConfig({"", "ops"}, env({{"AWS_DEFAULT_REGION", "ap-south-1"}}));
  ASSERT_TRUE(ops);
  EXPECT_TRUE(ops->profileFromSettings);
  EXPECT_EQ(ops->region, "ap-south-1");  // the environment before the profile
  EXPECT_EQ(ops->profileValues["aws_access_key_id"], "FROMCREDENTIALS");
  EXPECT_FALSE(ops->profileValues.contains("max_concurrent_requests"));

  // The profile comes from AWS_PROFILE here, so profileFromSettings stays false, and a region in
  // settings beats AWS_REGION.
  auto keyed = loadAwsConfig({"sa-east-1", ""}, env({{"AWS_PROFILE", "ops"}, {"AWS_REGION", "x"}}));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->region, "sa-east-1");
  EXPECT_FALSE(keyed->profileFromSettings);

  // An unknown profile is an error rather than an empty profile.
  auto missing = loadAwsConfig({"", "nobody"}, env({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to get shared config profile, nobody");
}

TEST(AwsFormats, EndpointsAndXml) {
  EXPECT_EQ(
      awsEndpoint(mapEnv({}), "AWS_ENDPOINT_URL_SECRETS_MANAGER", "secretsmanager", "eu-west-1"),
      "https://secretsmanager.eu-west-1.amazonaws.com");
  // Regions starting with cn- take the amazonaws.com.cn suffix.
  EXPECT_EQ(awsEndpoint(mapEnv({}), "AWS_ENDPOINT_URL_STS", "sts", "cn-north-1"),
            "https://sts.cn-north-1.amazonaws.com.cn");
  // The service-specific variable beats the general AWS_ENDPOINT_URL.
  EXPECT_EQ(awsEndpoint(mapEnv({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
                                {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:2"}}),
                        "AWS_ENDPOINT_URL_STS", "sts", "x"),
            "http://127.0.0.1:2");
  // With the ignore flag set to true, the configured URL is dropped and the default host is built.
  EXPECT_EQ(awsEndpoint(mapEnv({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
                                {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}}),
                        "AWS_ENDPOINT_URL_STS", "sts", "x"),
            "https://sts.x.amazonaws.com");

  const std::string xml =
      "<R><Credentials><SecretAccessKey>a&amp;b&lt;&#65;&#x42;&bogus;</SecretAccessKey>"
      "<SessionToken></SessionToken></Credentials><Unclosed>x</R>";
  // Named and numeric entities, decimal and hex, are decoded, while an unknown entity is kept
  // verbatim.
  EXPECT_EQ(xmlElementText(xml, "SecretAccessKey"), "a&b<AB&bogus;");
  // An element present but empty yields an empty string, not nullopt.
  EXPECT_EQ(xmlElementText(xml, "SessionToken"), "");
  // An element with no closing tag is treated the same as one that is absent.
  EXPECT_EQ(xmlElementText(xml, "Unclosed"), std::nullopt);
  EXPECT_EQ(xmlElementText(xml, "Absent"), std::nullopt);
}

TEST(KeyVaultChallenge, ReadsTheBearerParameters) {
  auto p = bearerChallenge(
      R"(Bearer authorization="https://login.microsoftonline.com/t", resource="https://vault.azure.net")");
  EXPECT_EQ(p["authorization"], "https://login.microsoftonline.com/t");
  EXPECT_EQ(p["resource"], "https://vault.azure.net");
  // The scheme matches without regard to case, parameter names come back lowercased, bare values
  // are accepted, and the comma needs no following space.
  auto scoped = bearerChallenge(R"(bearer Scope="https://vault.azure.net/.default",x=y)");
  EXPECT_EQ(scoped["scope"], "https://vault.azure.net/.default");
  EXPECT_EQ(scoped["x"], "y");
  // Each malformed header, from empty to unterminated quotes to bare punctuation, must yield no
  // resource parameter; the map may still hold other entries.
  for (const char* odd :
       {"", "Basic realm=\"x\"", "Bearer", "Bearer resource=\"unterminated", "Bearer ===,,,\"\""}) {
    EXPECT_FALSE(bearerChallenge(odd).contains("resource")) << odd;
  }
}

}  // namespace
}  // namespace tessaline
