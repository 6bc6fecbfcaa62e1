#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time_format.hpp"
#include "client/http_client.hpp"

namespace tessaline {

struct AwsCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
};

// Signs a request with AWS Signature Version 4 in the Authorization header.
// Adds X-Amz-Date and, with a session token, X-Amz-Security-Token. Signs the
// Host the client sends (the URL's host, with its port unless it is the
// scheme's default), the request's own headers and the SHA-256 of its body.
// The path is signed as the client sends it, encoded once more, as every
// service but S3 expects.
Status signAwsRequest(net::HttpRequest& request, const AwsCredentials& credentials,
                      std::string_view region, std::string_view service, SystemTime now);

// Lower-case hexadecimal SHA-256 and HMAC-SHA-256.
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

}  // namespace tessaline
