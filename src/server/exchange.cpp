/*
 * Defines the request-body error values and wraps a plain function as a Handler whose coroutine
 * calls it, awaiting nothing.
 */
#include "server/exchange.hpp"

namespace tessaline::net {

const Error errBodyTooLarge("http: request body too large");
const Error errChunkLineTooLong("http: chunk line too long");
const Error errBodyNotAllowed("http: request method or response status code does not allow body");
Handler syncHandler(std::function<void(Exchange&)> fn) {
  return [fn = std::move(fn)](Exchange& ex) -> Task<void> {
    fn(ex);
    co_return;
  };
}

}  // namespace tessaline::net
