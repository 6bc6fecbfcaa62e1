#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tessaline {

// One secrets back-end: the full text of a secret, by name. A back-end serves
// one resolution pass and is used by one task at a time.
class SecretManager {
 public:
  virtual ~SecretManager() = default;
  virtual boost::asio::awaitable<Result<std::string>> GetSecret(std::string name) = 0;
};

using SecretManagerPtr = std::unique_ptr<SecretManager>;

}  // namespace tessaline
