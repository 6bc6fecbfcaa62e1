/*
 * Checks that wrapping and joining keep an error's identity and typed payload: is() matches by
 * identity, not by text, and as<T>() finds a payload at any depth. Copies and failed Results share
 * the identity of the error they came from.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

struct Status503 {
  int status;
};

TEST(Error, WrapKeepsIdentityAndPayloadThroughEveryLevel) {
  const Error sentinel("refresh not possible");
  Error typed = Error::withPayload("token endpoint answered 503", Status503{503});
  Error joined("both", wrap("refresh", sentinel), typed);
  Error outer = wrap("renewal failed", wrap("attempt 2", joined));

  EXPECT_EQ(outer.message(), "renewal failed: attempt 2: both");
  EXPECT_TRUE(is(outer, sentinel));
  EXPECT_FALSE(is(outer, Error("refresh not possible")));  // same text, other identity
  ASSERT_NE(as<Status503>(outer), nullptr);
  EXPECT_EQ(as<Status503>(outer)->status, 503);
  EXPECT_EQ(as<int>(outer), nullptr);
}

TEST(Error, CopiesShareIdentity) {
  const Error sentinel("x");
  Error copy = sentinel;
  EXPECT_TRUE(is(copy, sentinel));
  Result<int> r = fail(sentinel);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), sentinel));
}

}  // namespace
}  // namespace tessaline
