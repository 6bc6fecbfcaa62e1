#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/plain/plain_call.hpp"
#include "client/request.hpp"

namespace tessaline::net::detail {

// Starts pushing a streamed request body to the call's connection, once its
// head has gone out, as the producer supplies it: chunked, or exactly
// `length` bytes. The pump runs on `ex` beside the reading of the response.
void startBodyPump(const std::shared_ptr<PlainCall>& x, const RequestBodyStream& body,
                   std::optional<std::uint64_t> length, const boost::asio::any_io_executor& ex);

}  // namespace tessaline::net::detail
