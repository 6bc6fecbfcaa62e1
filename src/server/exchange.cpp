#include "server/exchange.hpp"

namespace tessaline::net {

Handler syncHandler(std::function<void(Exchange&)> fn) {
  return [fn = std::move(fn)](Exchange& ex) -> Task<void> {
    fn(ex);
    co_return;
  };
}

}  // namespace tessaline::net
