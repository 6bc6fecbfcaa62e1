/*
 * Defines the error kinds outbound requests are sorted by and builds errors that wrap one of them,
 * so callers can test the kind with `is` while the text carries the engine's detail.
 */
#include "client/client_errors.hpp"

namespace tessaline::net {

const Error errClientTimeout("request timed out");
const Error errClientCancelled("request cancelled");
const Error errConnectionRefused("connection refused");
const Error errHostNotFound("host not found");
const Error errTLSFailure("TLS failure");
const Error errDialBlocked("connection blocked");
const Error errResponseBodyTooLarge("response body too large");
const Error errResponseDecoding("response body decoding failed");
const Error errUnexpectedSwitch("unexpected protocol switch");
const Error errRequestBodyClosed("request body stream closed");

// With errHostNotFound and detail "x", the text becomes "host not found: x" and the kind stays
// findable.
Error clientError(const Error& kind, std::string_view detail) {
  std::string text = kind.message();
  text += ": ";
  text += detail;
  return Error(std::move(text), kind);
}

bool isTimeout(const Error& err) {
  return is(err, errClientTimeout);
}

}  // namespace tessaline::net
