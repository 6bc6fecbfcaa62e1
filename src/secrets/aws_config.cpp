/*
 * Settles the AWS region and profile, and merges the chosen profile's settings from the shared
 * config and credentials files. parseIni turns a file's text into section and key maps; homeFile
 * picks each file's path from an environment variable or $HOME/.aws; readIni treats a missing or
 * unreadable file as empty. loadAwsConfig then chooses the profile, reads both files, copies the
 * config file's section first and the credentials file's over it, and picks the region last so
 * that the profile's own "region" can serve as the final fallback.
 */
#include "secrets/aws_config.hpp"

#include "base/file_read.hpp"
#include "base/text.hpp"

namespace tessaline {

IniSections parseIni(std::string_view text) {
  IniSections sections;
  // Null before the first header and after a header with no closing ']', so key lines there are
  // dropped; a repeated section name reuses the same map, and a later key overwrites an earlier
  // one.
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        current = nullptr;
        continue;
      }
      // "[ profile  name ]" names the section "profile name".
      std::string name;
      for (std::string_view rest = trimSpace(line.substr(1, close - 1)); !rest.empty();) {
        std::size_t sp = rest.find_first_of(" \t");
        if (!name.empty()) name += ' ';
        name += rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : trimSpace(rest.substr(sp));
      }
      current = &sections[name];
      continue;
    }
    // An indented line belongs to a nested setting above it and is never taken as a key of the
    // section.
    if (current == nullptr || indented) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    (*current)[toLowerAscii(trimSpace(line.substr(0, eq)))] =
        std::string(trimSpace(line.substr(eq + 1)));
  }
  return sections;
}

namespace {

std::string homeFile(const EnvGetter& getenv, std::string_view variable, std::string_view name) {
  std::string path = envOrEmpty(getenv, variable);
  if (!path.empty()) {
    // "~/x" with HOME=/h becomes "/h/x": substr(1) keeps the leading slash.
    if (path.starts_with("~/")) path = envOrEmpty(getenv, "HOME") + path.substr(1);
    return path;
  }
  std::string home = envOrEmpty(getenv, "HOME");
  if (home.empty()) return {};
  return home + "/.aws/" + std::string(name);
}

// A missing or unreadable file holds no profiles, as for the SDKs.
IniSections readIni(const std::string& path) {
  if (path.empty()) return {};
  auto text = readWholeFile(path);
  if (!text) return {};
  return parseIni(*text);
}

}  // namespace

Result<AwsConfig> loadAwsConfig(const AWSConfig& section, const EnvGetter& getenv) {
  AwsConfig c;
  c.profile = section.Profile;
  c.profileFromSettings = !section.Profile.empty();
  // Tracks whether some source named the profile; an unnamed fallback to "default" may be missing
  // from both files without error.
  bool named = c.profileFromSettings;
  for (std::string_view variable : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    if (!c.profile.empty()) break;
    c.profile = envOrEmpty(getenv, variable);
    named = !c.profile.empty();
  }
  if (c.profile.empty()) c.profile = "default";

  IniSections config = readIni(homeFile(getenv, "AWS_CONFIG_FILE", "config"));
  IniSections credentials = readIni(homeFile(getenv, "AWS_SHARED_CREDENTIALS_FILE", "credentials"));
  bool found = false;
  auto take = [&](IniSections& sections, const std::string& name) {
    auto it = sections.find(name);
    if (it == sections.end()) return;
    found = true;
    for (auto& [k, v] : it->second) c.profileValues[k] = v;
  };
  // The config file names sections "profile X", except the default profile, which is the bare
  // "default" unless a "profile default" section exists; the credentials file always uses the bare
  // name.
  take(config, c.profile == "default" && !config.contains("profile default")
                   ? std::string("default")
                   : "profile " + c.profile);
  take(credentials, c.profile);  // the credentials file wins
  if (!found && named) return fail("failed to get shared config profile, " + c.profile);

  c.region = section.Region;
  // The loop only fills an empty region, so the first non-empty source wins.
  for (std::string_view variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (c.region.empty()) c.region = envOrEmpty(getenv, variable);
  }
  if (c.region.empty()) {
    if (auto it = c.profileValues.find("region"); it != c.profileValues.end())
      c.region = it->second;
  }
  return c;
}

}  // namespace tessaline
