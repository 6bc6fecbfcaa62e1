#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tessaline::net {

// Failures of outbound requests that callers branch on. Each error the client
// returns wraps one of these (found with `is`), with curl's detail in its text.
extern const Error errClientTimeout;         // the overall time limit or a connect time-out
extern const Error errClientCancelled;       // cancelled by the caller
extern const Error errConnectionRefused;     // the peer refused the TCP connection
extern const Error errHostNotFound;          // name resolution failed (target or proxy)
extern const Error errTLSFailure;            // handshake or certificate verification failed
extern const Error errDialBlocked;           // the dial guard refused every address
extern const Error errResponseBodyTooLarge;  // readAll found more than its limit
extern const Error errResponseDecoding;      // a compressed body is corrupt or cut off
extern const Error errUnexpectedSwitch;      // a 101 answer to a request that asked for none
extern const Error
    errRequestBodyClosed;  // a streamed request body was written after its request ended

// An error of `kind` with the engine's detail in its text.
Error clientError(const Error& kind, std::string_view detail);

// True when the error is or wraps a time-out of an outbound request.
bool isTimeout(const Error& err);

}  // namespace tessaline::net
