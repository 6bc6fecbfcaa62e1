/*
 * Checks cleanPath against a table of inputs and expected outputs covering the lexical rules. An
 * empty path becomes ".", and repeated or trailing slashes collapse. A "." element drops out and
 * ".." removes the element before it. A leading ".." stays on a relative path but vanishes at the
 * root, and names that merely contain dots are left alone.
 */
#include "base/path_clean.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..a/b", "/..a/b"},
      {"/a../.b", "/a../.b"},
  };
  // The input is streamed as the failure message, so a mismatch names its row while the loop goes
  // on to check the rest.
  for (const Case& tc : cases) EXPECT_EQ(cleanPath(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace tessaline
