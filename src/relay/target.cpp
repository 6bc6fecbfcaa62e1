#include "relay/target.hpp"

#include <nlohmann/json.hpp>

#include "base/host_port.hpp"
#include "base/loose_url.hpp"
#include "base/path_clean.hpp"
#include "base/text.hpp"

namespace tessaline {

namespace {

std::unexpected<TargetError> refuse(int status, std::string text) {
  return std::unexpected(TargetError{status, Error(std::move(text))});
}

// The caller names the host here, so only hosts that every client reads the
// same way pass: no percent escapes (which some clients decode into '/' or
// '@' and others refuse) and no IPvFuture literals.
bool plainHost(boost::urls::url_view url) {
  using boost::urls::host_type;
  if (url.host_type() == host_type::ipvfuture) return false;
  return url.encoded_host().find('%') == std::string_view::npos;
}

std::expected<boost::urls::url, TargetError> resolveParameterTarget(const TargetSettings& settings,
                                                                    std::string_view target,
                                                                    bool present) {
  const std::string param = quote(settings.urlParam);
  std::string_view trimmed = trimSpace(target);
  if (!present || trimmed.empty()) return refuse(400, "missing required parameter " + param);

  auto url = parseLooseURL(trimmed);
  if (!url || !plainHost(*url)) return refuse(400, "parameter " + param + " is not a valid URL");

  const std::string scheme = toLowerAscii(url->scheme());
  if ((scheme != "http" && scheme != "https") || !url->has_authority() ||
      url->encoded_host().empty() || url->has_userinfo()) {
    return refuse(400, "parameter " + param + " must be an absolute http or https URL");
  }
  if (!matchAllowedHost(*url, settings.allowedHosts)) {
    return refuse(403,
                  "host " + quote(url->encoded_host_and_port()) + " is not in relay.allowed_hosts");
  }
  url->remove_fragment();
  return std::move(*url);
}

// relay.url's path as written and the decoded request path joined with "/"
// and cleaned as one, so ".." in the request path can leave relay.url's path
// but never rise above the root. relay.url's escapes stay as they are (a
// value substituted into the path is one segment, whatever it holds); the
// request path's own '%' is escaped, so that the result is an encoded path.
std::string joinedPath(std::string_view encodedBase, std::string_view requestPath) {
  std::string joined(encodedBase);
  if (!requestPath.starts_with('/')) joined += '/';
  for (char c : requestPath) {
    if (c == '%') {
      joined += "%25";
    } else {
      joined += c;
    }
  }
  return cleanPath(joined);
}

// Boost.URL writes the path "/" as "/./"; the root is set as an absolute
// empty path instead. Bytes a path cannot hold as they are get escaped.
void setJoinedPath(boost::urls::url& url, std::string_view path) {
  if (path == "/") {
    url.set_encoded_path("");
    url.set_path_absolute(true);
    return;
  }
  url.set_encoded_path(path);
}

}  // namespace

std::optional<RelayMode> parseRelayMode(std::string_view mode) {
  if (mode == "single") return RelayMode::Single;
  if (mode == "passthrough" || mode.empty()) return RelayMode::Passthrough;
  if (mode == "parameter") return RelayMode::Parameter;
  return std::nullopt;
}

TargetParam takeTargetParam(std::string_view name, ParamValues& query, ParamValues* form,
                            nlohmann::json& json) {
  TargetParam out;
  const std::string key(name);
  if (auto it = query.find(key); it != query.end()) {
    if (!it->second.empty()) {
      out.value = it->second.front();
      out.present = true;
    }
    query.erase(it);
  }
  if (form != nullptr) {
    if (auto it = form->find(key); it != form->end()) {
      if (!out.present && !it->second.empty()) {
        out.value = it->second.front();
        out.present = true;
      }
      form->erase(it);
    }
  }
  if (json.is_object()) {
    if (auto it = json.find(key); it != json.end()) {
      if (!out.present) out.value = it->is_string() ? it->get<std::string>() : std::string();
      json.erase(it);
      out.present = true;
    }
  }
  return out;
}

std::expected<boost::urls::url, TargetError> resolveTargetURL(const TargetSettings& settings,
                                                              std::string_view target, bool present,
                                                              std::string_view requestPath) {
  if (settings.mode == RelayMode::Parameter) {
    return resolveParameterTarget(settings, target, present);
  }
  auto url = parseRelayURL(target);
  if (!url) return url;
  if (settings.mode == RelayMode::Passthrough) joinRequestPath(*url, requestPath);
  return std::move(*url);
}

std::expected<boost::urls::url, TargetError> parseRelayURL(std::string_view text) {
  auto url = parseLooseURL(text);
  if (!url) return std::unexpected(TargetError{500, wrap("invalid relay URL", url.error())});
  // A value substituted into the host comes percent-encoded; such a host names
  // nothing a client could reach, so it is refused before any lookup.
  if (!plainHost(*url)) {
    return std::unexpected(TargetError{
        500, wrap("invalid relay URL", Error("the host is not a plain name or address"))});
  }
  return std::move(*url);
}

void joinRequestPath(boost::urls::url& url, std::string_view requestPath) {
  setJoinedPath(url, joinedPath(url.encoded_path(), requestPath));
}

std::optional<std::string_view> matchAllowedHost(boost::urls::url_view url,
                                                 std::span<const std::string> allowedHosts) {
  const std::string hostName = toLowerAscii(url.encoded_host_address());
  const std::string hostPort = toLowerAscii(url.encoded_host_and_port());
  for (const std::string& entry : allowedHosts) {
    const bool wildcard = entry.size() > 1 && entry.starts_with("*.");
    const std::string_view rest = wildcard ? std::string_view(entry).substr(2) : entry;
    const std::string_view subject = splitHostPort(rest) ? hostPort : hostName;
    const bool matches = wildcard ? subject.size() > rest.size() && subject.ends_with(rest) &&
                                        subject[subject.size() - rest.size() - 1] == '.'
                                  : subject == entry;
    if (matches) return entry;
  }
  return std::nullopt;
}

std::string upstreamLabel(const TargetSettings& settings, boost::urls::url_view url) {
  if (settings.mode == RelayMode::Parameter) {
    return std::string(matchAllowedHost(url, settings.allowedHosts).value_or(""));
  }
  return toLowerAscii(url.encoded_host_and_port());
}

}  // namespace tessaline
