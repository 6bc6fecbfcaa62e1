#pragma once

// Internal to the server: the end of an inbound connection that has answered.

#include "server/connection_deadlines.hpp"
#include "server/http_connection.hpp"

namespace tessaline::net {

// Closes the sending side and reads for a moment before closing, so that
// request bytes still arriving do not reset the connection before the caller
// has read the answer. Nothing read is kept: the connection gives its buffers
// back before this rather than after (a flood of refused requests otherwise
// holds them all at once). The reading lane of `deadlines` times the wait.
Task<void> lingerClose(ConnectionSocket& socket, ConnectionDeadlines& deadlines);

}  // namespace tessaline::net
