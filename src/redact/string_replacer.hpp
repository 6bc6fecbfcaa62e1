#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline {

// Replaces many literal strings in one left-to-right scan. At each position
// where registered strings begin, the longest of them is replaced and the
// scan continues after it (replaced text is never scanned again); elsewhere
// the byte is copied. The cost of a scan depends on the text and on the
// length of the longest match attempt, not on how many strings are held.
class StringReplacer {
 public:
  // Pairs of (value, replacement); empty values are ignored and for a value
  // given twice the later replacement wins.
  explicit StringReplacer(const std::vector<std::pair<std::string, std::string>>& pairs);

  // Appends the replaced text to `out` and returns true when at least one
  // value occurred; otherwise returns false and leaves `out` untouched.
  bool replaceInto(std::string_view text, std::string& out) const;
  std::string replace(std::string_view text) const;

 private:
  // A radix tree: each node is reached through the bytes of its label.
  struct Node {
    std::string label;
    int32_t value = -1;  // index into replacements_ when a value ends here
    std::vector<uint32_t> children;
  };

  void insert(std::string_view key, int32_t value);
  int32_t findChild(const Node& node, char first) const;
  // The longest value starting at text[pos]: its replacement index and length.
  std::pair<int32_t, std::size_t> longestAt(std::string_view text, std::size_t pos) const;
  bool mayStartAt(std::string_view text, std::size_t pos) const;

  std::vector<Node> nodes_;
  std::vector<std::string> replacements_;
  // Quick rejection: bit (b0 << 8 | b1) is set when some value of two or more
  // bytes starts with b0 b1; single_ holds the one-byte values.
  std::array<uint64_t, 1024> pairs_{};
  std::array<uint64_t, 4> single_{};
  std::size_t minLength_ = 0;
};

}  // namespace tessaline
