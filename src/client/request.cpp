#include "client/request.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/body_pipe.hpp"

namespace tessaline::net {

namespace asio = boost::asio;

RequestBodyStream::RequestBodyStream() : pipe_(std::make_shared<detail::BodyPipe>()) {}

asio::awaitable<Status> RequestBodyStream::write(std::string chunk) {
  // The initiation is a named object: g++ 12 destroys the captures of a
  // lambda written inside a co_await expression twice.
  auto initiation = [pipe = pipe_](auto handler, std::string c) {
    pipe->write(std::move(c), std::move(handler));
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      std::move(initiation), asio::use_awaitable, std::move(chunk));
  co_return result;
}

void RequestBodyStream::finish() {
  pipe_->finish();
}

void RequestBodyStream::fail(Error why) {
  pipe_->fail(std::move(why));
}
}  // namespace tessaline::net
