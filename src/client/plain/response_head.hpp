#pragma once

#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "client/plain/plain_call.hpp"
#include "client/response.hpp"

namespace tessaline::net::detail {

// The first read of a response: a typical head and a small body in one go.
inline constexpr std::size_t kHeadReadBytes = 4096;

// A fresh parser on `x` for the next head, a final answer's or an interim
// one's; the answer to a HEAD request (`toHead`) has no body.
void expectHead(PlainCall& x, bool toHead);

// Parses the response head from what has arrived, reading the socket
// without a round through the event loop: true once the head is in or the
// read failed (`ec`), false when the rest has not arrived yet. The reads and
// their limits are those of Beast's own head read, which takes over then.
bool headAtOnce(PlainCall& x, boost::system::error_code& ec);

// Whether a head read failing with `ec` saw the connection end before
// anything came back.
bool nothingBack(const boost::system::error_code& ec);

// What a call whose head read failed with `ec` reports.
Error headFailure(const PlainCall& x, const boost::system::error_code& ec);

// The head the parser holds, taken out of it, and what the call learns from
// it: whether the connection may serve again, and that body bytes may have
// come with the head. `toHead` as for expectHead.
ResponseHead takeHead(PlainCall& x, bool toHead);

}  // namespace tessaline::net::detail
