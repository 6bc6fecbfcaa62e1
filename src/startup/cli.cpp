/*
 * Parses the command line into CliOptions and supplies the help text. parseArgs alternates between
 * two steps: OptionParser consumes options from the front of the arguments, and parseArgs takes
 * the word where it stopped as a positional, then option parsing resumes. Options and the config
 * file may therefore come in any order. At most one positional is allowed, it conflicts with a
 * non-empty --config, and "config.json" is the default. apply copies the log overrides into a
 * loaded Config.
 */
#include "startup/cli.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tessaline {

// Empty strings mean the flag was not given, so the file's own setting stays.
void CliOptions::apply(Config& config) const {
  if (!logLevel.empty()) config.LogLevel = logLevel;
  if (!logFormat.empty()) config.LogFormat = logFormat;
}

const std::string& usageText() {
  // The text is built once, on the first call; the returned reference stays valid for the life of
  // the process.
  static const std::string text =
      "Tessaline - OAuth 2.0 Authentication Relay Server\n"
      "\n"
      "Usage:\n"
      "    tessaline [options] [config_file]\n"
      "\n"
      "Options:\n"
      "    --config FILE        Configuration file (default: config.json)\n"
      "    --check-config       Check the configuration file and exit; secrets\n"
      "                         managers and the identity provider are not contacted\n"
      "    --log-level LEVEL    Override log_level: debug, info, warn or error\n"
      "    --log-format FORMAT  Override log_format: text or json\n"
      "    -h, --help           Show this help message\n"
      "    -v, --version        Show version information\n"
      "\n"
      "Arguments:\n"
      "    config_file    Path to configuration file, instead of --config\n"
      "\n"
      "Description:\n"
      "    Tessaline is a server that handles OAuth 2.0 authentication and token management,\n"
      "    relaying authenticated requests to configured endpoints. It can fetch secrets from\n"
      "    AWS Secrets Manager, HashiCorp Vault, and Azure Key Vault.";
  return text;
}

namespace {

// The outcome of one parsing pass over the arguments.
enum class Pass { Done, Help };

// Only these spellings are accepted; "tRuE" or "yes" is an error.
std::optional<bool> parseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Parses options from the front of `args` until the first non-option, in the
// manner of the standard option parser: "-name", "--name", "-name=value",
// "-name value" for text options, "-name[=bool]" for switches, "--" ends.
class OptionParser {
 public:
  OptionParser(CliOptions& out, std::FILE* errorOutput) : out_(out), err_(errorOutput) {}

  Result<Pass> parse(std::vector<std::string>::const_iterator& it,
                     std::vector<std::string>::const_iterator end) {
    while (it != end) {
      const std::string& s = *it;
      // A lone "-" or a word without a leading "-" stops option parsing, and it is left in place
      // for parseArgs.
      if (s.size() < 2 || s[0] != '-') return Pass::Done;
      std::size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        // "--" is consumed, so the next word becomes a positional even if it starts with "-";
        // after that word, option parsing resumes.
        if (s.size() == 2) {
          ++it;
          return Pass::Done;
        }
      }
      std::string name = s.substr(minuses);
      // This rejects "---x", "-=x" and a bare "--=". Because of this check the search below can
      // start at 1.
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return failf(fmt::format("bad flag syntax: {}", s));
      }
      ++it;
      bool hasValue = false;
      std::string value;
      // The split is at the first "=", so "-config=a=b" gives the value "a=b".
      if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }
      bool* flagSwitch = switchFor(name);
      std::string* flagText = textFor(name);
      if (flagSwitch == nullptr && flagText == nullptr) {
        // Help is recognised only as an undefined name, so "-help=x" also gives Help, and nothing
        // after it is parsed.
        if (name == "help" || name == "h") return Pass::Help;
        return failf(fmt::format("flag provided but not defined: -{}", name));
      }
      if (flagSwitch != nullptr) {
        // A switch never takes the next word: "-check-config false" sets it to true and leaves
        // "false" as a positional.
        if (!hasValue) {
          *flagSwitch = true;
          continue;
        }
        auto b = parseBool(value);
        if (!b) {
          return failf(
              fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
        }
        *flagSwitch = *b;
        continue;
      }
      if (!hasValue) {
        // The next word is taken even if it looks like an option, so "--log-level -x" sets "-x".
        if (it == end) return failf(fmt::format("flag needs an argument: -{}", name));
        value = *it++;
      }
      *flagText = value;
    }
    return Pass::Done;
  }

 private:
  bool* switchFor(const std::string& name) {
    if (name == "check-config") return &out_.checkConfig;
    if (name == "version" || name == "v") return &out_.showVersion;
    return nullptr;
  }
  std::string* textFor(const std::string& name) {
    if (name == "config") return &out_.configFile;
    if (name == "log-level") return &out_.logLevel;
    if (name == "log-format") return &out_.logFormat;
    return nullptr;
  }
  std::unexpected<Error> failf(std::string text) {
    fmt::print(err_, "{}\n", text);
    return fail(std::move(text));
  }

  CliOptions& out_;
  std::FILE* err_;
};

}  // namespace

Result<CliOptions> parseArgs(const std::vector<std::string>& args, std::FILE* errorOutput) {
  CliOptions opts;
  OptionParser parser(opts, errorOutput);
  std::vector<std::string> positional;
  auto it = args.begin();
  while (true) {
    auto pass = parser.parse(it, args.end());
    if (!pass) return fail(pass.error());
    // Help returns at once, so later arguments and the positional checks are skipped.
    if (*pass == Pass::Help) {
      opts.showHelp = true;
      return opts;
    }
    if (it == args.end()) break;
    positional.push_back(*it++);
  }
  if (positional.size() > 1) {
    // The words are quoted and separated by spaces, for example ["a.json" "b.json"].
    std::string list = "[";
    for (std::size_t i = 0; i < positional.size(); ++i) {
      if (i > 0) list += ' ';
      list += quote(positional[i]);
    }
    list += ']';
    return fail("only one config file may be given, got " + list);
  }
  if (positional.size() == 1) {
    // "--config=" with an empty value does not count as given, so a positional still applies
    // afterwards.
    if (!opts.configFile.empty()) {
      return fail(fmt::format("config file given both as --config {} and as {}",
                              quote(opts.configFile), quote(positional[0])));
    }
    opts.configFile = positional[0];
  }
  if (opts.configFile.empty()) opts.configFile = "config.json";
  return opts;
}

}  // namespace tessaline
