/*
 * Replaces many literal strings in one pass using a radix tree held in a vector, with node 0 as
 * the root. The constructor inserts each value and marks its first byte, or first two bytes, in
 * bitsets. replaceInto skips positions those bitsets rule out, asks longestAt for the longest
 * value at the rest, and copies text between matches into `out`.
 */
#include "redact/string_replacer.hpp"

#include <algorithm>

namespace tessaline {
namespace {

// Bit i lives in word i / 64, at position i % 64.
bool testBit(const uint64_t* bits, unsigned i) {
  return (bits[i >> 6] >> (i & 63)) & 1U;
}
void setBit(uint64_t* bits, unsigned i) {
  bits[i >> 6] |= uint64_t{1} << (i & 63);
}

unsigned byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

}  // namespace

// The root, with an empty label, is created first so index 0 always exists. A value given twice
// pushes two replacements, and insert points the node at the later one.
StringReplacer::StringReplacer(const std::vector<std::pair<std::string, std::string>>& pairs) {
  nodes_.emplace_back();
  for (const auto& [value, replacement] : pairs) {
    if (value.empty()) continue;
    replacements_.push_back(replacement);
    insert(value, static_cast<int32_t>(replacements_.size() - 1));
    if (value.size() == 1) {
      setBit(single_.data(), byteAt(value, 0));
    } else {
      // For "ab" the bit is 0x61 << 8 | 0x62, which is 24930.
      setBit(pairs_.data(), byteAt(value, 0) << 8 | byteAt(value, 1));
    }
    minLength_ = minLength_ == 0 ? value.size() : std::min(minLength_, value.size());
  }
}

// Children of a node start with distinct bytes, which insert keeps, so the first byte alone picks
// at most one child.
int32_t StringReplacer::findChild(const Node& node, char first) const {
  for (uint32_t c : node.children) {
    if (nodes_[c].label[0] == first) return static_cast<int32_t>(c);
  }
  return -1;
}

// Inserting "abc" and then "abd" splits the edge "abc" into "ab" with children "c" and "d".
void StringReplacer::insert(std::string_view key, int32_t value) {
  uint32_t at = 0;
  for (;;) {
    if (key.empty()) {
      nodes_[at].value = value;
      return;
    }
    int32_t child = findChild(nodes_[at], key[0]);
    if (child < 0) {
      Node leaf;
      leaf.label = std::string(key);
      leaf.value = value;
      nodes_.push_back(std::move(leaf));
      nodes_[at].children.push_back(static_cast<uint32_t>(nodes_.size() - 1));
      return;
    }
    const std::string& label = nodes_[static_cast<std::size_t>(child)].label;
    std::size_t common = 0;
    while (common < label.size() && common < key.size() && label[common] == key[common]) {
      ++common;
    }
    if (common < label.size()) {
      // Split the edge: a new node takes the shared part of the label.
      Node middle;
      middle.label = label.substr(0, common);
      middle.children.push_back(static_cast<uint32_t>(child));
      nodes_[static_cast<std::size_t>(child)].label.erase(0, common);
      nodes_.push_back(std::move(middle));
      auto middleIndex = static_cast<uint32_t>(nodes_.size() - 1);
      std::replace(nodes_[at].children.begin(), nodes_[at].children.end(),
                   static_cast<uint32_t>(child), middleIndex);
      child = static_cast<int32_t>(middleIndex);
    }
    at = static_cast<uint32_t>(child);
    key.remove_prefix(common);
  }
}

bool StringReplacer::mayStartAt(std::string_view text, std::size_t pos) const {
  unsigned b0 = byteAt(text, pos);
  if (testBit(single_.data(), b0)) return true;
  return pos + 1 < text.size() && testBit(pairs_.data(), b0 << 8 | byteAt(text, pos + 1));
}

std::pair<int32_t, std::size_t> StringReplacer::longestAt(std::string_view text,
                                                          std::size_t pos) const {
  // Values ending deeper in the tree are longer, so the last one passed wins.
  std::pair<int32_t, std::size_t> best{-1, 0};
  const Node* node = &nodes_[0];
  std::size_t p = pos;
  while (p < text.size()) {
    int32_t child = findChild(*node, text[p]);
    if (child < 0) break;
    const Node& next = nodes_[static_cast<std::size_t>(child)];
    // A label longer than the rest of the text compares unequal, so matching stops at the end of
    // the text.
    if (text.compare(p, next.label.size(), next.label) != 0) break;
    p += next.label.size();
    node = &next;
    if (node->value >= 0) best = {node->value, p - pos};
  }
  return best;
}

bool StringReplacer::replaceInto(std::string_view text, std::string& out) const {
  // With no values held, or text shorter than the shortest value, nothing can match.
  if (minLength_ == 0 || text.size() < minLength_) return false;
  // No value starts after `last`, but a match starting at or before it may reach past it;
  // longestAt bounds that by text.size().
  const std::size_t last = text.size() - minLength_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t copied = 0;  // text[copied, pos) is still to be copied
  bool any = false;
  std::size_t pos = 0;
  while (pos <= last) {
    if (minLength_ >= 2) {
      // The common case, kept tight: skip positions whose first two bytes
      // start no value (last + 1 < text.size() here, so pos + 1 is in range).
      while (pos <= last) {
        unsigned key = bytes[pos] << 8 | bytes[pos + 1];
        if (testBit(pairs_.data(), key)) break;
        ++pos;
      }
      // `pos > last` here means every remaining position was ruled out.
      if (pos > last) break;
    } else if (!mayStartAt(text, pos)) {
      ++pos;
      continue;
    }
    auto [value, length] = longestAt(text, pos);
    if (value < 0) {
      ++pos;
      continue;
    }
    if (!any) {
      out.reserve(out.size() + text.size());
      any = true;
    }
    // Text before the match is copied, the replacement follows, and the scan resumes after the
    // match.
    out.append(text.substr(copied, pos - copied));
    out.append(replacements_[static_cast<std::size_t>(value)]);
    pos += length;
    copied = pos;
  }
  if (any) out.append(text.substr(copied));
  return any;
}

std::string StringReplacer::replace(std::string_view text) const {
  std::string out;
  if (!replaceInto(text, out)) return std::string(text);
  return out;
}

}  // namespace tessaline
