#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"

namespace tessaline::net::detail {

// The body of a response as an engine delivers it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next chunk; an empty chunk at the end.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;
  // Ends the exchange; a later read fails with errClientCancelled. Safe to
  // call from any thread.
  virtual void cancel() = 0;
};

}  // namespace tessaline::net::detail
