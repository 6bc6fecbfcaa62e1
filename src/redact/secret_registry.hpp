#pragma once

#include <deque>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "redact/string_replacer.hpp"
#include "redact/token_mask.hpp"

namespace tessaline {

// The secret and token values the process holds, each replaced wherever it
// occurs in output: secrets by "[REDACTED]", tokens by their mask. One
// registry serves the whole process; registration and replacement may happen
// on any thread. A value is also found in its percent-encoded and its
// form-encoded form, as it appears inside a URL the relay built.
class SecretRegistry {
 public:
  // Values are trimmed of surrounding white space; shorter than this after
  // trimming, they are ignored.
  static constexpr std::size_t kMinValueLength = 6;
  // Only the newest tokens are kept.
  static constexpr std::size_t kMaxTokens = 16;

  SecretRegistry() = default;
  SecretRegistry(const SecretRegistry&) = delete;
  SecretRegistry& operator=(const SecretRegistry&) = delete;

  // Secrets are never removed, so a rotated-out secret stays hidden.
  void registerSecret(std::string_view value);
  void registerToken(std::string_view value);

  // The text with every registered value replaced, longest first.
  std::string replace(std::string_view text) const;
  // As `replace`, appending to `out`; returns false (and leaves `out` alone)
  // when no registered value occurs in `text`.
  bool replaceInto(std::string_view text, std::string& out) const;

 private:
  void rebuild();  // under the write lock

  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> secrets_;
  std::deque<std::string> tokens_;  // oldest first
  std::unique_ptr<const StringReplacer> replacer_;
};

}  // namespace tessaline
