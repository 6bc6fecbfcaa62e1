#include "server/lingering_close.hpp"

#include <array>
#include <chrono>
#include <cstddef>

namespace tessaline::net {

namespace {

constexpr auto kLinger = std::chrono::milliseconds(500);
// Bounded in bytes too: a caller still pushing a large body would otherwise
// keep the connection's thread busy for the whole linger.
constexpr std::size_t kMaxLingerBytes = 256 << 10;

}  // namespace

Task<void> lingerClose(ConnectionSocket& socket, ConnectionDeadlines& deadlines) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  deadlines.set(Lane::reading, Clock::now() + kLinger);
  std::array<char, 16384> scratch;
  for (std::size_t drained = 0; drained < kMaxLingerBytes;) {
    deadlines.start(Lane::reading);
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(scratch), useTuple);
    deadlines.end(Lane::reading, ec);
    if (ec) break;
    drained += n;
  }
}

}  // namespace tessaline::net
