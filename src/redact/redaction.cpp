/*
 * Hides credentials in text in two passes: regular expressions for well-known credential fields,
 * then the registry's literal values. The regex pass is gated by candidatePatterns, a byte scan
 * that finds anchor characters (=, :, quote, white space) with a credential word beside them and
 * sets one bit per Pattern that could match. Only flagged expressions run, and the mask is
 * recomputed after each replacement. RedactingWriter uses this on every write and passes the
 * result to a mutex-guarded sink, or to the thread's OutputBatch when one is current.
 */
#include "redact/redaction.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <re2/re2.h>

#include "base/output_batch.hpp"

namespace tessaline {
namespace {

// Field names whose values are credentials, in lower case.
constexpr std::array<std::string_view, 14> kCredentialNames = {
    "access_token", "refresh_token", "id_token",         "client_secret", "password",
    "passwd",       "assertion",     "client_assertion", "code_verifier", "api_key",
    "apikey",       "secret_id",     "jwt_key",          "private_key"};

// Each value is both a bit in candidatePatterns' mask and an index into CompiledPatterns.
// redactInto applies the expressions in this order.
enum Pattern : unsigned {
  kFormMember = 0,
  kJsonMember,
  kAuthorization,
  kApiKeyHeader,
  kPrivateKeyBlock,
  kPatternCount,
};

struct CompiledPatterns {
  std::array<std::unique_ptr<RE2>, kPatternCount> re;
  std::array<std::string, kPatternCount> rewrite;
};

// The function-local static is compiled once, on the first call, and C++ makes that first
// initialisation safe across threads.
const CompiledPatterns& patterns() {
  static const CompiledPatterns compiled = [] {
    // This list must stay equal to kCredentialNames. A name only here is never tried, because
    // candidatePatterns would not flag its pattern.
    const std::string names =
        "access_token|refresh_token|id_token|client_secret|password|passwd|assertion|"
        "client_assertion|code_verifier|api_key|apikey|secret_id|jwt_key|private_key";
    // For example "password=hunter22&a=1" becomes "password=[REDACTED]&a=1", and `"Password" :
    // "x\"y"` becomes `"Password":"[REDACTED]"`, keeping the name's case but not its spacing.
    // "Bearer abc.def" becomes "Bearer [REDACTED]".
    const std::array<std::pair<std::string, std::string>, kPatternCount> sources = {{
        {R"re((?i)\b()re" + names + R"re()=[^&\s"]+)re", R"re(\1=[REDACTED])re"},
        {R"re((?i)"()re" + names + R"re()"\s*:\s*"(?:[^"\\]|\\.)*")re", R"re("\1":"[REDACTED]")re"},
        {R"re((?i)\b(Bearer|Basic)\s+[A-Za-z0-9\-._~+/]+=*)re", R"re(\1 [REDACTED])re"},
        {R"re((?i)(x-api-key"?\s*[:=]\s*\[?)[^\]\s,"]+)re", R"re(\1[REDACTED])re"},
        {R"re(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)re",
         "[REDACTED]"},
    }};
    // Byte-wise matching: a value holding bytes that are not valid UTF-8 is
    // still taken whole by the negated classes instead of being cut short.
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    CompiledPatterns c;
    for (unsigned i = 0; i < kPatternCount; ++i) {
      c.re[i] = std::make_unique<RE2>(sources[i].first, options);
      if (!c.re[i]->ok()) std::abort();  // the patterns are fixed; this is a build fault
      c.rewrite[i] = sources[i].second;
    }
    return c;
  }();
  return compiled;
}

// Folds only ASCII letters; bytes of 0x80 and above compare unchanged.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The same five characters RE2's \s matches, so the prefilter agrees with the expressions on white
// space.
bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// True when text[0, end) ends with `word` (lower case), ignoring ASCII case.
bool endsWithFold(std::string_view text, std::size_t end, std::string_view word) {
  // Guards the subtraction below from wrapping when the name is longer than the text before `end`.
  if (end < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lowerAscii(text[end - word.size() + i]) != word[i]) return false;
  }
  return true;
}

bool startsWithFold(std::string_view text, std::size_t start, std::string_view word) {
  // Callers must pass start <= text.size(), or the subtraction wraps.
  if (text.size() - start < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lowerAscii(text[start + i]) != word[i]) return false;
  }
  return true;
}

// Unlike the expression, this does not require a word boundary before the name. So "mypassword="
// passes here and is then left to the regex, which rejects it.
bool credentialNameEndsAt(std::string_view text, std::size_t end) {
  // Every name ends in one of these letters; most '=' signs fail here.
  if (end == 0) return false;
  switch (lowerAscii(text[end - 1])) {
    case 'n':
    case 't':
    case 'd':
    case 'r':
    case 'y':
      break;
    default:
      return false;
  }
  for (std::string_view name : kCredentialNames) {
    if (endsWithFold(text, end, name)) return true;
  }
  return false;
}

// One bit per first letter of the names, bit 0 for 'a'. A quote followed by any other letter is
// rejected at once.
constexpr uint32_t kNameFirstLetters = [] {
  uint32_t mask = 0;
  for (std::string_view name : kCredentialNames) mask |= 1U << (name[0] - 'a');
  return mask;
}();

// `"name"` at text[quote], the opening quote given.
bool quotedCredentialNameAt(std::string_view text, std::size_t quote) {
  if (quote + 1 >= text.size()) return false;
  const char first = lowerAscii(text[quote + 1]);
  if (first < 'a' || first > 'z' || (kNameFirstLetters & (1U << (first - 'a'))) == 0) return false;
  for (std::string_view name : kCredentialNames) {
    if (name[0] != first) continue;
    // For `"passwd"` with the quote at 0, `close` is 7, the closing quote's index.
    std::size_t close = quote + 1 + name.size();
    if (close < text.size() && text[close] == '"' && startsWithFold(text, quote + 1, name)) {
      return true;
    }
  }
  return false;
}

// The separator at text[sep] may follow `x-api-key`, an optional quote and white space.
bool apiKeyHeaderBefore(std::string_view text, std::size_t sep) {
  // Walks back over white space and at most one quote, matching the expression's `"?\s*` before
  // the separator.
  std::size_t end = sep;
  while (end > 0 && isRegexSpace(text[end - 1])) --end;
  if (end > 0 && text[end - 1] == '"') --end;
  return end > 0 && lowerAscii(text[end - 1]) == 'y' && endsWithFold(text, end, "x-api-key");
}

bool authorizationSchemeEndsAt(std::string_view text, std::size_t end) {
  if (end == 0) return false;
  const char last = lowerAscii(text[end - 1]);
  return (last == 'r' && endsWithFold(text, end, "bearer")) ||
         (last == 'c' && endsWithFold(text, end, "basic"));
}

enum Anchor : uint8_t { kNoAnchor, kEquals, kColon, kQuote, kSpace };

// 256 entries so any byte indexes the table. Zero initialisation makes every other byte kNoAnchor.
constexpr std::array<uint8_t, 256> kAnchors = [] {
  std::array<uint8_t, 256> a{};
  a['='] = kEquals;
  a[':'] = kColon;
  a['"'] = kQuote;
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f'}) a[c] = kSpace;
  return a;
}();

// Which patterns can possibly match: each needs a credential word right next
// to a particular character, so one pass over those characters rules most
// patterns out without running the regular expressions. The checks are
// necessary conditions only; the expressions decide.
unsigned candidatePatterns(std::string_view text) {
  unsigned found = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    while (i < n && kAnchors[bytes[i]] == kNoAnchor) ++i;
    if (i == n) break;
    switch (kAnchors[bytes[i]]) {
      case kNoAnchor:
        break;
      case kEquals:
        if (credentialNameEndsAt(text, i)) found |= 1U << kFormMember;
        if (apiKeyHeaderBefore(text, i)) found |= 1U << kApiKeyHeader;
        break;
      case kColon:
        if (apiKeyHeaderBefore(text, i)) found |= 1U << kApiKeyHeader;
        break;
      case kQuote:
        if (quotedCredentialNameAt(text, i)) found |= 1U << kJsonMember;
        break;
      case kSpace:
        if (authorizationSchemeEndsAt(text, i)) found |= 1U << kAuthorization;
        break;
    }
  }
  // A private-key block has no anchor beside a name, so it is found by a plain search for its
  // marker.
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) found |= 1U << kPrivateKeyBlock;
  return found;
}

}  // namespace

// `work` is copied from `text` only when a flagged expression is about to run. Text with no
// candidates and no registered values is never copied.
bool redactInto(std::string_view text, const SecretRegistry& registry, std::string& out) {
  const CompiledPatterns& p = patterns();
  std::string work;
  bool changed = false;
  unsigned candidates = candidatePatterns(text);
  for (unsigned i = 0; i < kPatternCount; ++i) {
    if ((candidates & (1U << i)) == 0) continue;
    if (!changed) work.assign(text);
    if (RE2::GlobalReplace(&work, *p.re[i], p.rewrite[i]) > 0) {
      changed = true;
      // A replacement can only remove candidates, but checking again keeps
      // that from having to hold.
      candidates = candidatePatterns(work);
    }
  }
  // The registry runs on the regex output, so a registered value already inside a redacted field
  // is gone before this pass.
  std::string_view current = changed ? std::string_view(work) : text;
  std::string replaced;
  // `replaced` starts empty, so `out` ends up holding just the fully redacted text.
  if (registry.replaceInto(current, replaced)) {
    out = std::move(replaced);
    return true;
  }
  if (changed) out = std::move(work);
  return changed;
}

std::string redact(std::string_view text, const SecretRegistry& registry) {
  std::string out;
  if (!redactInto(text, registry, out)) return std::string(text);
  return out;
}

// The sink, its writes serialised across threads.
class RedactingWriter::Output : public OutputSink {
 public:
  // The sink is reached only through this object's mutex. RedactingWriter shares it by shared_ptr
  // so a batch can hold it too.
  explicit Output(std::shared_ptr<OutputSink> sink) : sink_(std::move(sink)) {}

  Status write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    return sink_->write(bytes);
  }
  Status flush() override {
    std::lock_guard lock(mu_);
    return sink_->flush();
  }

 private:
  std::shared_ptr<OutputSink> sink_;
  std::mutex mu_;
};

RedactingWriter::RedactingWriter(std::shared_ptr<OutputSink> sink, const SecretRegistry* registry)
    : output_(std::make_shared<Output>(std::move(sink))), registry_(registry) {}

// With a current batch, the bytes go to the batch and success is returned at once; the sink's
// later result does not reach this caller.
Status RedactingWriter::put(std::string_view bytes) {
  if (OutputBatch* batch = OutputBatch::current()) {
    batch->add(output_, bytes);
    return {};
  }
  return output_->write(bytes);
}

Result<std::size_t> RedactingWriter::write(std::string_view bytes) {
  std::string redacted;
  std::string_view out = bytes;
  // `out` then views `redacted`, which lives until put has returned.
  if (registry_ != nullptr && redactInto(bytes, *registry_, redacted)) out = redacted;
  if (Status s = put(out); !s) return fail(s.error());
  // The count is the input's length, not the redacted length written.
  return bytes.size();
}

Status RedactingWriter::writeRedacted(std::string_view bytes) {
  return put(bytes);
}

Status RedactingWriter::flush() {
  // The thread's batch is handed on first, so its gathered writes reach the sink before the sink
  // is flushed.
  OutputBatch::flushCurrent();
  return output_->flush();
}

}  // namespace tessaline
