/*
 * Signs HTTP requests with AWS Signature Version 4. signAwsRequest parses the URL for host, path
 * and query, and adds the date and session-token headers. It builds the canonical request from the
 * method, the path, the sorted query, the sorted lower-case headers and the body hash. It then
 * derives the signing key by chained HMACs and appends the Authorization header. The hashing
 * helpers and local encoders feed only that path.
 */
#include "secrets/aws_sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

#include <boost/url/parse.hpp>

#include "base/host_port.hpp"
#include "base/text.hpp"

namespace tessaline {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Returns the raw MAC bytes, not hex, because each step of the key derivation uses the previous
// MAC as its key.
std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

namespace {

// RFC 3986 encoding: unreserved characters stay, '/' too when `keepSlash`.
std::string uriEncode(std::string_view s, bool keepSlash) {
  return percentEncode(s, keepSlash ? "/" : "");
}

// Header values are signed trimmed, with runs of spaces made one.
std::string canonicalValue(std::string_view v) {
  // Example: "  a   b\t c  " becomes "a b c"; a pending space is written only before the next
  // non-space character and never at the start.
  std::string out;
  bool space = false;
  for (char c : trimSpace(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// gmtime_r keeps the stamp in UTC whatever the local time zone; 32 bytes hold the formats used
// here.
std::string utcStamp(SystemTime now, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

Status signAwsRequest(net::HttpRequest& request, const AwsCredentials& credentials,
                      std::string_view region, std::string_view service, SystemTime now) {
  auto url = boost::urls::parse_absolute_uri(request.url);
  if (!url) return fail("cannot sign a request to " + quote(request.url));
  std::string scheme = toLowerAscii(url->scheme());
  std::string host = std::string(url->encoded_host_and_port());
  // A port equal to the scheme's default is dropped from the signed host, so HOST.EXAMPLE on https
  // port 443 signs as "host.example"; any other port stays.
  if (url->has_port() &&
      ((scheme == "http" && url->port() == "80") || (scheme == "https" && url->port() == "443"))) {
    host = bracketedHost(url->encoded_host_address());
  }
  host = toLowerAscii(host);

  const std::string amzDate = utcStamp(now, "%Y%m%dT%H%M%SZ");
  // The "%Y%m%dT%H%M%SZ" stamp begins with YYYYMMDD, so its first 8 characters are the date the
  // scope and key use.
  const std::string date = amzDate.substr(0, 8);
  // Headers left by an earlier signing are removed first, so signing a request again replaces them
  // instead of adding duplicates that would be signed too.
  std::erase_if(request.headers, [](const net::Header& h) {
    return equalFoldAscii(h.name, "Authorization") || equalFoldAscii(h.name, "X-Amz-Date") ||
           equalFoldAscii(h.name, "X-Amz-Security-Token");
  });
  request.headers.push_back({"X-Amz-Date", amzDate});
  if (!credentials.sessionToken.empty()) {
    request.headers.push_back({"X-Amz-Security-Token", credentials.sessionToken});
  }

  // host is seeded from the URL, and a Host header in the list would be joined to it with a comma.
  // The map keeps names sorted, as the canonical form needs.
  std::map<std::string, std::string> signedHeaders{{"host", host}};
  for (const net::Header& h : request.headers) {
    std::string name = toLowerAscii(h.name);
    // These three are left out of the signature, so the client may set or change them when sending
    // without invalidating it.
    if (name == "user-agent" || name == "expect" || name == "content-length") continue;
    auto [it, fresh] = signedHeaders.emplace(name, canonicalValue(h.value));
    // Repeated headers are joined in list order, so "X-A: 1" and then "X-A: 2" sign as "x-a:1,2".
    if (!fresh) it->second += "," + canonicalValue(h.value);
  }
  std::string canonicalHeaders, names;
  for (const auto& [name, value] : signedHeaders) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!names.empty()) names += ";";
    names += name;
  }
  std::string path(url->encoded_path());
  if (path.empty()) path = "/";
  std::string query;
  if (url->has_query()) {
    std::vector<std::pair<std::string, std::string>> params;
    for (auto p : url->params()) {
      params.emplace_back(uriEncode(p.key, false), uriEncode(p.has_value ? p.value : "", false));
    }
    // Pairs are sorted by encoded key, then value; a key without '=' signs with an empty value.
    std::sort(params.begin(), params.end());
    for (const auto& [k, v] : params) query += (query.empty() ? "" : "&") + k + "=" + v;
  }
  // The path is encoded again with '/' kept, so "/a%20b" signs as "/a%2520b"; a request without a
  // body hashes the empty string.
  const std::string canonicalRequest = request.method + "\n" + uriEncode(path, true) + "\n" +
                                       query + "\n" + canonicalHeaders + "\n" + names + "\n" +
                                       sha256Hex(request.body.value_or(std::string()));
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonicalRequest);
  // Date, region, service and the fixed terminator are folded into the key in this order; changing
  // any of them changes the signature.
  std::string key = hmacSha256("AWS4" + credentials.secretAccessKey, date);
  key = hmacSha256(key, region);
  key = hmacSha256(key, service);
  key = hmacSha256(key, "aws4_request");
  const std::string signature = hexEncode(hmacSha256(key, stringToSign));
  request.headers.push_back(
      {"Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope +
                            ", SignedHeaders=" + names + ", Signature=" + signature});
  return {};
}

}  // namespace tessaline
