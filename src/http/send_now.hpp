#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

namespace tessaline::net::detail {

// Sends what a non-blocking socket takes at once, without a round through the
// event loop, and leaves in `buffers` what is still to go: mostly nothing, for
// a message of a few kilobytes. A full socket buffer is not an error.
template <typename Socket, std::size_t N>
boost::system::error_code sendNow(Socket& socket,
                                  std::array<boost::asio::const_buffer, N>& buffers) {
  boost::system::error_code ec;
  std::size_t sent = socket.send(buffers, 0, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  for (auto& b : buffers) {
    const std::size_t taken = std::min(sent, b.size());
    b += taken;
    sent -= taken;
  }
  return ec;
}

}  // namespace tessaline::net::detail
