#include "redact/redaction.hpp"

#include <thread>

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

const std::string kToken40 = "abcd" + std::string(36, 'x');

TEST(Redaction, PatternsHideCredentialValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"grant_type=password&username=bob&password=s3cr%21t&scope=x",
       "grant_type=password&username=bob&password=[REDACTED]&scope=x"},
      {"CLIENT_SECRET=abc def", "CLIENT_SECRET=[REDACTED] def"},
      {"x&refresh_token=rt1\"y", "x&refresh_token=[REDACTED]\"y"},
      {"my_password=abc", "my_password=abc"},  // no word boundary before the name
      {R"({"client_secret" : "a\"b", "n": 1})", R"({"client_secret":"[REDACTED]", "n": 1})"},
      {R"({"Password":"x"})", R"({"Password":"[REDACTED]"})"},
      {R"({"access_token": 12345})", R"({"access_token": 12345})"},
      {"Authorization: Bearer eyJhbGci.OiJ-_~+/x==", "Authorization: Bearer [REDACTED]"},
      {"basic\t\tdXNlcjpwYXNz and more", "basic [REDACTED] and more"},
      {"this is Basic stuff", "this is Basic [REDACTED]"},
      {"map[X-Api-Key:[k3y-value] Accept:[*/*]]", "map[X-Api-Key:[[REDACTED]] Accept:[*/*]]"},
      {"X-API-KEY\" = k3y,next", "X-API-KEY\" = [REDACTED],next"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nAAAA\n-----END PRIVATE KEY-----\nb",
       "a\n[REDACTED]\nb"},
      {"-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY----- mid "
       "-----BEGIN EC PRIVATE KEY-----y-----END EC PRIVATE KEY-----",
       "[REDACTED] mid [REDACTED]"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"-----begin private key-----\nx\n-----end private key-----",
       "-----begin private key-----\nx\n-----end private key-----"},
      {"password=ab\xff\xfe"
       "cd&x=1",
       "password=[REDACTED]&x=1"},
      {"plain text, nothing = here \xc3\xa9\xff", "plain text, nothing = here \xc3\xa9\xff"},
  };
  SecretRegistry empty;
  for (const auto& c : cases) EXPECT_EQ(redact(c.in, empty), c.out) << c.in;
}

TEST(Redaction, EveryCredentialNameIsCaughtInAnyCase) {
  SecretRegistry empty;
  for (std::string name : {"access_token", "refresh_token", "id_token", "client_secret", "password",
                           "passwd", "assertion", "client_assertion", "code_verifier", "api_key",
                           "apikey", "secret_id", "jwt_key", "private_key"}) {
    for (std::string written : {name, toUpperAscii(name)}) {
      EXPECT_EQ(redact("a=1&" + written + "=v4lue&b=2", empty),
                "a=1&" + written + "=[REDACTED]&b=2");
      EXPECT_EQ(redact("{\"" + written + "\"\t:\n\"v4lue\"}", empty),
                "{\"" + written + "\":\"[REDACTED]\"}");
    }
  }
  EXPECT_EQ(redact("x-Api-KEY\t=\t[v4lue]", empty), "x-Api-KEY\t=\t[[REDACTED]]");
  EXPECT_EQ(redact("BEARER\nabc.def", empty), "BEARER [REDACTED]");
}

TEST(Redaction, MaskShowsFourBytesAndLength) {
  EXPECT_EQ(maskToken(""), "");
  EXPECT_EQ(maskToken("a"), "[REDACTED]");
  EXPECT_EQ(maskToken("12345678"), "[REDACTED]");
  EXPECT_EQ(maskToken("123456789"), "1234\u2026(len=9)");
  EXPECT_EQ(maskToken(kToken40), "abcd\u2026(len=40)");
}

TEST(Redaction, RegistryReplacesRegisteredValues) {
  SecretRegistry r;
  EXPECT_EQ(r.replace("nothing registered"), "nothing registered");
  r.registerToken(kToken40);
  r.registerToken("tok8abcd");
  r.registerToken("tok5a");  // too short: never registered
  r.registerSecret("  hunter22\t");
  EXPECT_EQ(r.replace("t=" + kToken40 + " u=tok8abcd v=tok5a w=hunter22."),
            "t=abcd\u2026(len=40) u=[REDACTED] v=tok5a w=[REDACTED].");
  EXPECT_EQ(redact("Authorization x " + kToken40, r), "Authorization x abcd\u2026(len=40)");
}

TEST(Redaction, ValuesAreFoundInTheirURLFormsToo) {
  SecretRegistry r;
  const std::string token = "tok/en+with=some&chars";
  r.registerToken(token);
  r.registerSecret("pass word!");
  EXPECT_EQ(r.replace("/api?t=tok%2Fen%2Bwith%3Dsome%26chars&x=1"),
            "/api?t=" + maskToken(token) + "&x=1");
  EXPECT_EQ(r.replace("p=pass+word%21 q=pass%20word%21 r=pass word!"),
            "p=[REDACTED] q=[REDACTED] r=[REDACTED]");
}

TEST(Redaction, LongerSecretWinsOverItsPrefix) {
  SecretRegistry r;
  r.registerSecret("secret");
  r.registerToken("secret-and-more-1234");
  EXPECT_EQ(r.replace("[secret-and-more-1234][secret-and]"),
            "[secr\u2026(len=20)][[REDACTED]-and]");
}

TEST(Redaction, OnlyTheNewestSixteenTokensAreMasked) {
  SecretRegistry r;
  std::vector<std::string> tokens;
  for (int i = 0; i < 17; ++i) {
    tokens.push_back("token-" + std::to_string(100 + i) + "-abcdefghij");
    r.registerToken(tokens.back());
  }
  r.registerToken(tokens[5]);  // already held: does not push another out
  EXPECT_EQ(r.replace(tokens[0]), tokens[0]);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(r.replace(tokens[i]), maskToken(tokens[i])) << i;
}

// A refresh token the identity provider hands back with every new access
// token is registered again each time; sixteen renewals later it is still in
// use and must still be masked.
TEST(Redaction, ATokenObtainedAgainStaysMaskedAsTheNewest) {
  SecretRegistry r;
  const std::string refresh = "refresh-token-kept-by-the-idp";
  r.registerToken(refresh);
  for (int i = 0; i < 40; ++i) {
    r.registerToken("access-token-" + std::to_string(i) + "-abcdefgh");
    r.registerToken(refresh);
  }
  EXPECT_EQ(r.replace("refresh_token " + refresh), "refresh_token " + maskToken(refresh));
  // It took the place of the oldest access token, not of a newer one.
  EXPECT_EQ(r.replace("access-token-24-abcdefgh"), "access-token-24-abcdefgh");
  EXPECT_EQ(r.replace("access-token-25-abcdefgh"), maskToken("access-token-25-abcdefgh"));
}

TEST(Redaction, TokenLaterRegisteredAsSecretIsFullyHidden) {
  SecretRegistry r;
  r.registerToken(kToken40);
  r.registerSecret(kToken40);
  EXPECT_EQ(r.replace("<" + kToken40 + ">"), "<[REDACTED]>");
}

class FailingSink : public OutputSink {
 public:
  Status write(std::string_view) override { return fail("disk full"); }
};

TEST(Redaction, WriterRedactsAndReportsBytesGiven) {
  SecretRegistry r;
  r.registerSecret("hunter22");
  auto sink = std::make_shared<MemorySink>();
  RedactingWriter w(sink, &r);
  std::string line = "password=abc pw hunter22\n";
  auto n = w.write(line);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, line.size());
  EXPECT_EQ(sink->contents(), "password=[REDACTED] pw [REDACTED]\n");

  RedactingWriter broken(std::make_shared<FailingSink>(), &r);
  auto err = broken.write("x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "disk full");
}

TEST(Redaction, RegistrationWhileRedactingIsSafe) {
  SecretRegistry r;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string out = redact("value-0010-abcdef password=x", r);
      ASSERT_NE(out.find("password=[REDACTED]"), std::string::npos);
    }
  });
  for (int i = 0; i < 200; ++i) r.registerToken("value-" + std::to_string(1000 + i) + "-abcdef");
  stop = true;
  reader.join();
  EXPECT_EQ(r.replace("value-1199-abcdef"), maskToken("value-1199-abcdef"));
}

}  // namespace
}  // namespace tessaline
