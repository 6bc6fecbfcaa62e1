#include "http/url_path.hpp"

#include <gtest/gtest.h>

namespace tessaline::net {
namespace {

TEST(UrlPath, KeepsUnreservedAndPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapeUrlPath("/a b/ü?#%!*$&+,:;=@-_.~"), "/a%20b/%C3%BC%3F%23%25%21%2A$&+,:;=@-_.~");
  EXPECT_EQ(escapeUrlPath(std::string_view("/\0x", 3)), "/%00x");
}

}  // namespace
}  // namespace tessaline::net
