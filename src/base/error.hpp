#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tessaline {

// An error value: its full text, the errors it wraps (none, one, or two for
// joined causes) and an optional typed payload. Copies share one immutable
// node, so identity checks compare nodes: `is(err, sentinel)` finds the
// sentinel at any depth of wrapping, and `as<T>(err)` finds a payload of type T.
class Error {
 public:
  // A plain error with this text and no cause.
  explicit Error(std::string text);

  // An error with the given text that wraps `cause` (text already composed
  // by the caller, e.g. "login: " + cause.message()).
  Error(std::string text, Error cause);
  Error(std::string text, Error first, Error second);

  // An error carrying a typed payload, found again by `as<T>`.
  template <typename T>
  static Error withPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payloadType = typeid(T);
    return e;
  }

  const std::string& message() const { return node_->text; }
  const std::vector<Error>& causes() const { return node_->causes; }
  bool sameAs(const Error& other) const { return node_ == other.node_; }

  template <typename T>
  const T* payload() const {
    if (node_->payload && node_->payloadType == typeid(T)) {
      return static_cast<const T*>(node_->payload.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = typeid(void);
  };
  std::shared_ptr<Node> node_;
};

// "prefix: cause", keeping the cause inspectable.
Error wrap(std::string_view prefix, const Error& cause);

// True when `target` is `err` or any error it wraps, at any depth.
bool is(const Error& err, const Error& target);

// The first payload of type T found in `err` or any error it wraps.
template <typename T>
const T* as(const Error& err) {
  if (const T* p = err.payload<T>()) return p;
  for (const Error& c : err.causes()) {
    if (const T* p = as<T>(c)) return p;
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace tessaline
