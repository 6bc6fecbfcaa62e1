#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/time_format.hpp"

namespace tessaline {

using StringMap = std::map<std::string, std::string>;

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(LogLevel level);
// From the configuration's lower-case names "debug", "info", "warn", "error".
std::optional<LogLevel> parseLogLevel(std::string_view name);

// Types with a text form of their own can be logged as they are.
template <typename T>
concept HasLogText = requires(const T& v) {
  { v.toString() } -> std::convertible_to<std::string>;
};

// The value of one log attribute. It refers to the caller's data without
// copying it, so a LogValue (and a LogAttr) lives only as long as the call
// that logs it; use OwnedAttr to keep attributes.
class LogValue {
 public:
  enum class Kind : uint8_t {
    String,
    Int64,
    Uint64,
    Double,
    Bool,
    Time,
    Duration,
    Error,
    Map,
    Any
  };

  LogValue(std::string_view s) : kind_(Kind::String), str_(s) {}
  LogValue(const char* s) : kind_(Kind::String), str_(s) {}
  LogValue(const std::string& s) : kind_(Kind::String), str_(s) {}
  LogValue(bool b) : kind_(Kind::Bool) { u_.b = b; }
  template <std::signed_integral T>
  LogValue(T v) : kind_(Kind::Int64) {
    u_.i = v;
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v) : kind_(Kind::Uint64) { u_.u = v; }
  template <std::floating_point T>
  LogValue(T v) : kind_(Kind::Double) {
    u_.d = static_cast<double>(v);
  }
  LogValue(SystemTime t) : kind_(Kind::Time) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d) : kind_(Kind::Duration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  LogValue(const Error& e) : kind_(Kind::Error) { u_.p = &e; }
  LogValue(const StringMap& m) : kind_(Kind::Map) { u_.p = &m; }
  template <HasLogText T>
  LogValue(const T& v) : kind_(Kind::Any), textOf_(&textOf<T>) {
    u_.p = &v;
  }
  // A value of no specific kind whose text form is `text`.
  static LogValue any(std::string_view text) {
    LogValue v(text);
    v.kind_ = Kind::Any;
    return v;
  }

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int64() const { return u_.i; }
  uint64_t uint64() const { return u_.u; }
  double float64() const { return u_.d; }
  bool boolean() const { return u_.b; }
  SystemTime time() const {
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(u_.i)));
  }
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(u_.i); }
  const Error& error() const { return *static_cast<const Error*>(u_.p); }
  const StringMap& map() const { return *static_cast<const StringMap*>(u_.p); }

  // The default text form of Error, Map and Any values: an error's message,
  // a map as "map[k1:v1 k2:v2]" in key order, an Any value's own text.
  void appendText(std::string& out) const;

 private:
  template <typename T>
  static void textOf(const void* p, std::string& out) {
    out += static_cast<const T*>(p)->toString();
  }

  Kind kind_;
  std::string_view str_;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    const void* p;
  } u_{};
  void (*textOf_)(const void*, std::string&) = nullptr;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

// An attribute that owns its key and value, for attributes a logger carries.
class OwnedAttr {
 public:
  OwnedAttr(std::string_view key, const LogValue& value);
  LogAttr view() const;

 private:
  std::string key_;
  LogValue scalar_;  // numbers, booleans, times and durations
  std::variant<std::monostate, std::string, Error, StringMap> owned_;
};

}  // namespace tessaline
