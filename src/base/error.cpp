/*
 * Each constructor makes a fresh node, so two errors with equal text never match under sameAs.
 * wrap composes "prefix: message" text and keeps the original as its cause, and is searches the
 * whole cause tree depth first, so a sentinel matches at any depth of wrapping.
 */
#include "base/error.hpp"

namespace tessaline {

Error::Error(std::string text) : node_(std::make_shared<Node>()) {
  node_->text = std::move(text);
}

Error::Error(std::string text, Error cause) : Error(std::move(text)) {
  node_->causes.push_back(std::move(cause));
}

Error::Error(std::string text, Error first, Error second) : Error(std::move(text)) {
  node_->causes.push_back(std::move(first));
  node_->causes.push_back(std::move(second));
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  // The 2 makes room for the ": " separator.
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error(std::move(text), cause);
}

bool is(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  for (const Error& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

}  // namespace tessaline
