#include "redact/secret_registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/text.hpp"

namespace tessaline {

void SecretRegistry::registerSecret(std::string_view value) {
  value = trimSpace(value);
  if (value.size() < kMinValueLength) return;
  std::unique_lock lock(mu_);
  if (!secrets_.emplace(value).second) return;
  rebuild();
}

void SecretRegistry::registerToken(std::string_view value) {
  value = trimSpace(value);
  if (value.size() < kMinValueLength) return;
  std::unique_lock lock(mu_);
  // A token obtained again (a refresh token the identity provider keeps) is
  // still in use: it becomes the newest, so that newer ones never push it out.
  if (auto held = std::find(tokens_.begin(), tokens_.end(), value); held != tokens_.end()) {
    std::string kept = std::move(*held);
    tokens_.erase(held);
    tokens_.push_back(std::move(kept));
    return;
  }
  tokens_.emplace_back(value);
  while (tokens_.size() > kMaxTokens) tokens_.pop_front();
  rebuild();
}

namespace {

// A value with its replacement, and the forms it takes in a URL: percent-
// encoded (substituted into relay.url) and form-encoded (a relay.parameters
// value in a query or a form body). A form is replaced as the value itself is.
void addWithURLForms(std::map<std::string, std::string>& replacements, const std::string& value,
                     const std::string& replacement) {
  replacements[value] = replacement;
  for (std::string form : {percentEncode(value), formEncode(value)}) {
    if (form != value) replacements[std::move(form)] = replacement;
  }
}

}  // namespace

void SecretRegistry::rebuild() {
  // Secrets go in after tokens so that a value that is both is fully hidden.
  std::map<std::string, std::string> replacements;
  for (const std::string& t : tokens_) addWithURLForms(replacements, t, maskToken(t));
  for (const std::string& s : secrets_) addWithURLForms(replacements, s, "[REDACTED]");
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(replacements.size());
  for (auto& [value, replacement] : replacements) pairs.emplace_back(value, std::move(replacement));
  replacer_ = std::make_unique<const StringReplacer>(pairs);
}

bool SecretRegistry::replaceInto(std::string_view text, std::string& out) const {
  std::shared_lock lock(mu_);
  return replacer_ && replacer_->replaceInto(text, out);
}

std::string SecretRegistry::replace(std::string_view text) const {
  std::string out;
  if (!replaceInto(text, out)) return std::string(text);
  return out;
}

}  // namespace tessaline
