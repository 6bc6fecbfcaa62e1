/*
 * Tests relayRedirectPolicy, which either allows a redirect step or refuses it with an
 * errRedirectBlocked error whose message names the reason. A step holds the new location, the
 * relay target, the previous URL and the number of this redirect. Single and passthrough modes
 * check the location's host against the target. Parameter mode checks it against
 * relay.allowed_hosts instead.
 */
#include "relay/redirect_policy.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// The wildcard entry admits names under example.org, such as x.example.org.
const std::vector<std::string> kAllowed = {"api.example.com", "*.example.org"};

// The host and port are compared without case, so an added port such as :8443 counts as another
// host. The fifth redirect passes and the sixth is refused. Any scheme but http or https is
// refused before the host is looked at. Going to http after an https previous URL is a downgrade,
// whatever the target's own scheme, while plain http throughout passes.
TEST(RelayRedirectPolicy, Decisions) {
  const RedirectSettings single{RelayMode::Single, {}};
  const RedirectSettings passthrough{RelayMode::Passthrough, {}};
  const RedirectSettings parameter{RelayMode::Parameter, kAllowed};
  struct Case {
    const char* name;
    RedirectSettings settings;
    RedirectStep step;
    const char* refusal;  // null: followed
  } cases[] = {
      {"same host, other path",
       single,
       {"https://up.example.com/b", "https://up.example.com/a", "https://up.example.com/a", 1},
       nullptr},
      {"host compared without case",
       passthrough,
       {"https://UP.example.com/b", "https://up.example.com/a", "https://up.example.com/a", 3},
       nullptr},
      {"fifth redirect",
       single,
       {"https://up.example.com/5", "https://up.example.com/", "https://up.example.com/4", 5},
       nullptr},
      {"sixth redirect",
       single,
       {"https://up.example.com/6", "https://up.example.com/", "https://up.example.com/5", 6},
       "redirect blocked: stopped after 5 redirects"},
      {"other host",
       single,
       {"https://other.example.com/", "https://up.example.com/a", "https://up.example.com/a", 1},
       "redirect blocked: host \"other.example.com\" differs from the relay target "
       "\"up.example.com\""},
      {"other port",
       single,
       {"https://up.example.com:8443/", "https://up.example.com/", "https://up.example.com/", 1},
       "redirect blocked: host \"up.example.com:8443\" differs from the relay target "
       "\"up.example.com\""},
      {"downgrade",
       single,
       {"http://up.example.com/", "https://up.example.com/", "https://up.example.com/", 1},
       "redirect blocked: https to http downgrade to up.example.com"},
      {"downgrade after an upgrade",
       single,
       {"http://up.example.com/", "http://up.example.com/", "HTTPS://up.example.com/", 2},
       "redirect blocked: https to http downgrade to up.example.com"},
      {"plain http throughout",
       single,
       {"http://up.example.com/b", "http://up.example.com/", "http://up.example.com/", 1},
       nullptr},
      {"scheme",
       single,
       {"ftp://up.example.com/", "https://up.example.com/", "https://up.example.com/", 1},
       "redirect blocked: unsupported scheme \"ftp\""},
      {"scheme before host",
       parameter,
       {"file:///etc/passwd", "https://api.example.com/", "https://api.example.com/", 1},
       "redirect blocked: unsupported scheme \"file\""},
      {"allowed host in parameter mode",
       parameter,
       {"https://x.example.org/", "https://api.example.com/", "https://api.example.com/", 1},
       nullptr},
      {"unlisted host in parameter mode",
       parameter,
       {"https://evil.com/", "https://api.example.com/", "https://api.example.com/", 1},
       "redirect blocked: host \"evil.com\" is not in relay.allowed_hosts"},
      {"bare wildcard domain in parameter mode",
       parameter,
       {"https://example.org:444/", "https://api.example.com/", "https://api.example.com/", 1},
       "redirect blocked: host \"example.org:444\" is not in relay.allowed_hosts"},
  };
  for (const auto& c : cases) {
    Status st = relayRedirectPolicy(c.settings, c.step);
    if (c.refusal == nullptr) {
      // The streamed message is built only when the expectation fails, so error() is read only
      // when there is one.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      continue;
    }
    // ASSERT_FALSE returns from the whole test on failure, so error() below is never read on a
    // success value.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.refusal) << c.name;
    EXPECT_TRUE(is(st.error(), errRedirectBlocked)) << c.name;
  }
}

// A port that is not a number makes the location unreadable. Even with default-constructed
// settings, that is a blocked redirect.
TEST(RelayRedirectPolicy, UnreadableLocationIsRefused) {
  Status st =
      relayRedirectPolicy({}, RedirectStep{"https://up.example.com:80x/", "https://up.example.com/",
                                           "https://up.example.com/", 1});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), errRedirectBlocked));
}

}  // namespace
}  // namespace tessaline
