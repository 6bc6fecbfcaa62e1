/*
 * Builds a PEM bundle from the first readable, non-empty file among the CA file libcurl reports by
 * default and two common Linux bundle paths, then appends the caller's extra PEM.
 */
#include "client/transport_settings.hpp"

#include <curl/curl.h>

#include <vector>

#include "base/file_read.hpp"
#include "client/curl/curl_api.hpp"

namespace tessaline::net {

std::string trustedRootsWith(std::string_view extraPem) {
  std::vector<std::string> candidates;
  if (CURL* probe = curlApi().easy_init()) {
    char* path = nullptr;
    if (curlApi().easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      candidates.emplace_back(path);
    }
    curlApi().easy_cleanup(probe);
  }
  candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  candidates.emplace_back("/etc/pki/tls/certs/ca-bundle.crt");
  std::string bundle;
  for (const std::string& path : candidates) {
    auto data = readWholeFile(path);
    if (!data) continue;
    bundle = std::move(*data);
    if (!bundle.empty()) break;
  }
  // The newline keeps the extra PEM's first BEGIN line off the bundle's last line.
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle.append(extraPem);
  return bundle;
}
}  // namespace tessaline::net
