/*
 * Names and parses log levels, renders the text form of log values that point at the caller's
 * data, and lets OwnedAttr keep copies of them. OwnedAttr keeps numbers, booleans, times and
 * durations in scalar_, and strings, errors, maps and rendered Any text in owned_. view then
 * rebuilds a LogValue that points into owned_.
 */
#include "ops/log_value.hpp"

namespace tessaline {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // An enum value outside the four named ones falls back to INFO.
  return "INFO";
}

// Matching is exact and case sensitive, so "DEBUG" gives nullopt.
std::optional<LogLevel> parseLogLevel(std::string_view name) {
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  return std::nullopt;
}

void LogValue::appendText(std::string& out) const {
  switch (kind_) {
    case Kind::Error:
      out += error().message();
      return;
    case Kind::Map: {
      out += "map[";
      bool first = true;
      // StringMap is a std::map, so pairs come out in key order, as in "map[a:1 b:2]".
      for (const auto& [k, v] : map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += v;
      }
      out += ']';
      return;
    }
    case Kind::Any:
      // textOf_ is null for values made by any(text), which carry their text in str_.
      if (textOf_ != nullptr) {
        textOf_(u_.p, out);
      } else {
        out += str_;
      }
      return;
    default:
      out += str_;
      return;
  }
}

OwnedAttr::OwnedAttr(std::string_view key, const LogValue& value) : key_(key), scalar_(value) {
  switch (value.kind()) {
    case LogValue::Kind::String:
      owned_ = std::string(value.str());
      break;
    case LogValue::Kind::Any: {
      std::string text;
      // The Any value is rendered once here, so the copy no longer points at the caller's object;
      // view returns an Any built from this text.
      value.appendText(text);
      owned_ = std::move(text);
      break;
    }
    case LogValue::Kind::Error:
      owned_ = value.error();
      break;
    case LogValue::Kind::Map:
      owned_ = value.map();
      break;
    default:
      break;
  }
}

LogAttr OwnedAttr::view() const {
  switch (scalar_.kind()) {
    case LogValue::Kind::String:
      // The returned value points into owned_, so it is valid only while this OwnedAttr lives
      // unchanged.
      return {key_, LogValue(std::get<std::string>(owned_))};
    case LogValue::Kind::Any:
      return {key_, LogValue::any(std::get<std::string>(owned_))};
    case LogValue::Kind::Error:
      return {key_, LogValue(std::get<Error>(owned_))};
    case LogValue::Kind::Map:
      return {key_, LogValue(std::get<StringMap>(owned_))};
    default:
      return {key_, scalar_};
  }
}

}  // namespace tessaline
