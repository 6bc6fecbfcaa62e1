/*
 * Collects form entries in insertion order and joins them with '&'; add encodes the key and value
 * itself, while addEncoded takes its text as given.
 */
#include "token/form_body.hpp"

#include "base/text.hpp"

namespace tessaline {

void FormBody::add(std::string_view key, std::string_view value) {
  // Empty values are dropped entirely.
  if (value.empty()) return;
  std::string entry = formEncode(key);
  entry.push_back('=');
  appendFormEncoded(entry, value);
  entries_.push_back(std::move(entry));
}

void FormBody::addEncoded(std::string entry) {
  entries_.push_back(std::move(entry));
}

std::string FormBody::encode() const {
  std::string out;
  for (const std::string& e : entries_) {
    if (!out.empty()) out.push_back('&');
    out.append(e);
  }
  return out;
}

}  // namespace tessaline
