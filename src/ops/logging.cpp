#include "ops/logging.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/duration_text.hpp"
#include "base/json_writer.hpp"
#include "base/number_text.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "ops/platform_file.hpp"
#include "redact/redaction.hpp"

namespace tessaline {

struct Logger::Core {
  Core(LoggerOptions o, std::shared_ptr<OutputSink> output)
      : options(std::move(o)), writer(std::move(output), options.registry) {}

  SystemTime now() const {
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }

  LoggerOptions options;
  RedactingWriter writer;
};

namespace {

// ASCII bytes that never need quoting: '!' to DEL except '=' and '"'. Every
// key and value of every record goes through the check.
constexpr std::array<bool, 128> kBareAscii = [] {
  std::array<bool, 128> table{};
  for (unsigned c = 0x21; c < 0x80; ++c) table[c] = c != '=' && c != '"';
  return table;
}();

// Whether a text value or key must be written quoted in the text form: when
// empty, or holding a space, '=', '"', a control or non-printing character,
// invalid UTF-8, U+FFFD or any Unicode space.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // Eight ASCII bytes at a time: whether any is below '!', '=' or '"' (each
  // test exact for "any"). A text shorter than a word is padded with a byte
  // that never needs quoting, a longer one ends with a word that overlaps the
  // one before, so that keys and most values take no byte-by-byte step. From
  // the first word with a byte beyond ASCII on, the check goes byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto anyZero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
  const auto marked = [&](std::uint64_t w) {
    return ((w - kOnes * 0x21) & ~w & kHighs) != 0 || anyZero(w ^ (kOnes * '=')) ||
           anyZero(w ^ (kOnes * '"'));
  };
  std::size_t i = 0;
  if (s.size() < 8) {
    std::uint64_t w = kOnes * 'a';
    std::memcpy(&w, s.data(), s.size());
    if ((w & kHighs) == 0) return marked(w);
  } else {
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHighs) != 0) break;
      if (marked(w)) return true;
    }
    if (i == s.size()) return false;
    if (i + 8 > s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + s.size() - 8, 8);
      if ((w & kHighs) == 0) return marked(w);
    }
  }
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!kBareAscii[b]) return true;
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    if (!d.valid || d.rune == 0xFFFD || isSpaceRune(d.rune) || !isPrintRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

template <typename T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes attributes in one record form, redacting their texts on the way.
class AttrWriter {
 public:
  AttrWriter(LogFormat format, const SecretRegistry* registry)
      : json_(format == LogFormat::Json), registry_(registry) {}

  void text(std::string& out, std::string_view s) {
    if (registry_ != nullptr && redactInto(s, *registry_, redacted_)) s = redacted_;
    if (json_) {
      appendJsonString(out, s, false);
    } else {
      appendTextString(out, s);
    }
  }

  void value(std::string& out, const LogValue& v) {
    switch (v.kind()) {
      case LogValue::Kind::String:
        text(out, v.str());
        return;
      case LogValue::Kind::Error:
      case LogValue::Kind::Map:
      case LogValue::Kind::Any:
        anyText_.clear();
        v.appendText(anyText_);
        text(out, anyText_);
        return;
      case LogValue::Kind::Int64:
        appendInteger(out, v.int64());
        return;
      case LogValue::Kind::Uint64:
        appendInteger(out, v.uint64());
        return;
      case LogValue::Kind::Double:
        if (!json_) {
          out += formatFloatGeneral(v.float64());
        } else if (!std::isfinite(v.float64())) {
          // JSON has no such numbers; the record says so in place of the value.
          appendJsonString(
              out, "!ERROR:json: unsupported value: " + formatFloatGeneral(v.float64()), false);
        } else {
          out += formatFloatJSON(v.float64());
        }
        return;
      case LogValue::Kind::Bool:
        out += v.boolean() ? "true" : "false";
        return;
      case LogValue::Kind::Time:
        if (json_) {
          out += '"';
          appendRFC3339Nano(out, v.time());
          out += '"';
        } else {
          appendRFC3339Millis(out, v.time());
        }
        return;
      case LogValue::Kind::Duration:
        if (json_) {
          appendInteger(out, v.duration().count());
        } else {
          appendDuration(out, v.duration());
        }
        return;
    }
  }

  void attr(std::string& out, const LogAttr& a) {
    if (json_) {
      out += ',';
      appendJsonString(out, a.key, false);
      out += ':';
    } else {
      out += ' ';
      appendTextString(out, a.key);
      out += '=';
    }
    value(out, a.value);
  }

 private:
  bool json_;
  const SecretRegistry* registry_;
  std::string redacted_;
  std::string anyText_;
};

// Whether no text of a record holds anything to redact, found with one scan
// of all of them instead of one per text. The texts are joined with NUL
// bytes, which no pattern or registered secret spans, so a secret inside one
// text is found in the whole; a match across two (rare) only sends the
// record the slow way. Texts rendered from other kinds are left to that way.
bool textsAreClean(std::string_view msg, std::span<const LogAttr> attrs,
                   const SecretRegistry& registry) {
  thread_local std::string joined;
  thread_local std::string unused;
  joined.assign(msg);
  for (const LogAttr& a : attrs) {
    switch (a.value.kind()) {
      case LogValue::Kind::String:
        joined += '\0';
        joined += a.value.str();
        break;
      case LogValue::Kind::Error:
      case LogValue::Kind::Map:
      case LogValue::Kind::Any:
        return false;
      default:
        break;
    }
  }
  unused.clear();
  return !redactInto(joined, registry, unused);
}

std::vector<LogAttr> views(const std::vector<OwnedAttr>& attrs) {
  std::vector<LogAttr> out;
  out.reserve(attrs.size());
  for (const OwnedAttr& a : attrs) out.push_back(a.view());
  return out;
}

}  // namespace

Logger::Logger(LoggerOptions options, std::shared_ptr<OutputSink> output)
    : core_(std::make_shared<Core>(std::move(options), std::move(output))) {}

Logger::Logger(std::shared_ptr<Core> core, std::string carried)
    : core_(std::move(core)), carried_(std::move(carried)) {}

Logger Logger::plain(const SecretRegistry& registry, std::shared_ptr<OutputSink> output) {
  LoggerOptions options;
  options.format = LogFormat::Plain;
  options.registry = &registry;
  return Logger(std::move(options), output ? std::move(output) : standardErrorSink());
}

bool Logger::enabled(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(core_->options.level);
}

LogLevel Logger::level() const {
  return core_->options.level;
}
LogFormat Logger::format() const {
  return core_->options.format;
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  log(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
}

void Logger::log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const {
  if (!enabled(level)) return;
  const LoggerOptions& o = core_->options;
  const bool clean = o.registry == nullptr || textsAreClean(msg, attrs, *o.registry);
  AttrWriter w(o.format, clean ? nullptr : o.registry);
  std::string line;
  line.reserve(256);
  const SystemTime now = core_->now();
  switch (o.format) {
    case LogFormat::Json:
      line += R"({"time":")";
      appendRFC3339Nano(line, now);
      line += R"(","level":")";
      line += levelName(level);
      line += R"(","msg":)";
      w.text(line, msg);
      break;
    case LogFormat::Text:
      line += "time=";
      appendRFC3339Millis(line, now);
      line += " level=";
      line += levelName(level);
      line += " msg=";
      w.text(line, msg);
      break;
    case LogFormat::Plain: {
      line += formatPlainLogTime(now);
      line += ' ';
      line += levelName(level);
      line += ' ';
      std::string redacted;
      line += !clean && redactInto(msg, *o.registry, redacted) ? std::string_view(redacted) : msg;
      break;
    }
  }
  line += carried_;
  for (const LogAttr& a : attrs) w.attr(line, a);
  line += o.format == LogFormat::Json ? "}\n" : "\n";
  // The message and every attribute text were redacted on their way in (before
  // escaping, which could hide a secret from a scan of the whole line).
  // A failed write loses the record; there is nowhere left to report it.
  (void)core_->writer.writeRedacted(line);
}

Logger Logger::withRendered(std::span<const LogAttr> attrs) const {
  AttrWriter w(core_->options.format, core_->options.registry);
  std::string carried = carried_;
  for (const LogAttr& a : attrs) w.attr(carried, a);
  return Logger(core_, std::move(carried));
}

Logger Logger::with(std::initializer_list<LogAttr> attrs) const {
  return withRendered(std::span<const LogAttr>(attrs.begin(), attrs.size()));
}

Logger Logger::with(const std::vector<OwnedAttr>& attrs) const {
  std::vector<LogAttr> v = views(attrs);
  return withRendered(v);
}

void Logger::logPlainLine(std::string_view line) const {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (core_->options.format != LogFormat::Plain) {
    info(line);
    return;
  }
  std::string out = formatPlainLogTime(core_->now());
  out += ' ';
  out += line;
  out += '\n';
  (void)core_->writer.write(out);
}

Status Logger::flush() const {
  return core_->writer.flush();
}

OwnedAttr redactAttr(const LogAttr& attr, const SecretRegistry& registry) {
  switch (attr.value.kind()) {
    case LogValue::Kind::String:
      return OwnedAttr(attr.key, LogValue(redact(attr.value.str(), registry)));
    case LogValue::Kind::Error:
    case LogValue::Kind::Map:
    case LogValue::Kind::Any: {
      std::string text;
      attr.value.appendText(text);
      return OwnedAttr(attr.key, LogValue(redact(text, registry)));
    }
    default:
      return OwnedAttr(attr.key, attr.value);
  }
}

Logger newLogger(const Config& config, std::shared_ptr<OutputSink> output,
                 const SecretRegistry& registry) {
  LoggerOptions options;
  options.level = parseLogLevel(config.LogLevel).value_or(LogLevel::Info);
  options.format = config.LogFormat == "json" ? LogFormat::Json : LogFormat::Text;
  options.registry = &registry;
  return Logger(std::move(options), std::move(output));
}

Logger initLogging(const Config& config, const SecretRegistry& registry,
                   std::shared_ptr<OutputSink> standardOutput) {
  std::shared_ptr<OutputSink> output = std::move(standardOutput);
  std::optional<Error> openError;
  if (!config.LogFile.empty()) {
    auto file = openAppendOnlyFile(config.LogFile);
    if (file) {
      output = std::move(*file);
    } else {
      openError = file.error();
    }
  }
  Logger logger = newLogger(config, std::move(output), registry);
  if (openError) {
    logger.warn("Unable to open log file, logging to stdout",
                {{"logfile", config.LogFile}, {"error", *openError}});
  }
  return logger;
}

Logger initLogging(const Config& config, const SecretRegistry& registry) {
  return initLogging(config, registry, standardOutputSink());
}

void logFatal(const Logger& logger, std::string_view msg, const Error& err) {
  logger.error(msg, {{"error", err}});
  (void)logger.flush();
  std::_Exit(1);
}

void ProcessLogger::install(Logger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

Logger ProcessLogger::current() const {
  std::lock_guard lock(mu_);
  return logger_;
}

}  // namespace tessaline
