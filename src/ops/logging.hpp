#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/output_sink.hpp"
#include "base/time_format.hpp"
#include "ops/log_value.hpp"
#include "redact/secret_registry.hpp"

namespace tessaline {

struct Config;

// Text: time=... level=INFO msg=... key=value, one record per line.
// Json: one JSON object per line.
// Plain: "2026/12/15 12:00:00 INFO message key=value", the form used on
// standard error before the configured logger is installed.
enum class LogFormat { Text, Json, Plain };

struct LoggerOptions {
  LogLevel level = LogLevel::Info;
  LogFormat format = LogFormat::Text;
  // Every attribute and every line is redacted against this registry. Null
  // turns redaction off, which only measurements and tests of the record
  // forms may do.
  const SecretRegistry* registry = nullptr;
  // Empty: the system clock.
  std::function<SystemTime()> clock;
};

// The structured logger. Copies are cheap and share one output; a record is
// written in one write under a lock, so records never interleave. Loggers
// made by `with` carry attributes that every record of theirs repeats.
class Logger {
 public:
  Logger(LoggerOptions options, std::shared_ptr<OutputSink> output);

  // The logger used before the configuration is loaded: plain form at info
  // level on `output` (standard error when null), redacted line by line.
  static Logger plain(const SecretRegistry& registry, std::shared_ptr<OutputSink> output = nullptr);

  bool enabled(LogLevel level) const;
  LogLevel level() const;
  LogFormat format() const;

  // Attributes are written in the order given, after the carried ones.
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const;
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Error, msg, attrs);
  }

  // A logger on the same output that adds these attributes to every record,
  // after the message and before the record's own attributes.
  Logger with(std::initializer_list<LogAttr> attrs) const;
  Logger with(const std::vector<OwnedAttr>& attrs) const;

  // A line of text written by a library (such as the HTTP server's own error
  // reports): an info record with the line as message, or in plain form the
  // line after the date and time.
  void logPlainLine(std::string_view line) const;

  Status flush() const;

 private:
  struct Core;
  Logger(std::shared_ptr<Core> core, std::string carried);
  Logger withRendered(std::span<const LogAttr> attrs) const;

  std::shared_ptr<Core> core_;
  std::string carried_;  // carried attributes, already in the record form
};

// The attribute filter applied to every attribute and the message: texts and
// values of no specific kind (errors, maps, others) become their redacted
// text; numbers, booleans, times and durations are kept as they are.
OwnedAttr redactAttr(const LogAttr& attr, const SecretRegistry& registry);

// A logger with the configured level ("log_level") and form ("log_format")
// writing to `output` with redaction.
Logger newLogger(const Config& config, std::shared_ptr<OutputSink> output,
                 const SecretRegistry& registry);

// The process logger: on "logfile" when set (appending; created with mode
// 0600), else on standard output. A log file that cannot be opened is
// reported at warn level and standard output is used instead.
Logger initLogging(const Config& config, const SecretRegistry& registry);
Logger initLogging(const Config& config, const SecretRegistry& registry,
                   std::shared_ptr<OutputSink> standardOutput);

// Writes an error record with the attribute "error" and ends the process at
// once with exit status 1, without running any clean-up.
[[noreturn]] void logFatal(const Logger& logger, std::string_view msg, const Error& err);

// Holds the process's logger: the plain one at first, then the configured
// one, installed once by start-up. Take a copy with `current` and pass it
// down; the holder exists for the few callers that cannot be given one, such
// as the library line hook.
class ProcessLogger {
 public:
  explicit ProcessLogger(Logger initial) : logger_(std::move(initial)) {}
  void install(Logger logger);
  Logger current() const;
  void logPlainLine(std::string_view line) const { current().logPlainLine(line); }

 private:
  mutable std::mutex mu_;
  Logger logger_;
};

}  // namespace tessaline
