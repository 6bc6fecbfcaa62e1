// Serves a fixed JSON body on every path, for measuring the HTTP server alone
// (for example with wrk against an equivalent fixed answer of another server).
//
//   net_hello [address] [threads]     default 127.0.0.1:8080, one thread per core

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/event_loop.hpp"
#include "server/http_server.hpp"

int main(int argc, char** argv) {
  using namespace tessaline::net;
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:8080";
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;

  EventLoop loop(threads);
  ServerOptions options;
  options.address = address;
  options.readHeaderTimeout = std::chrono::seconds(10);
  options.readTimeout = std::chrono::seconds(60);
  options.writeTimeout = std::chrono::seconds(95);
  options.idleTimeout = std::chrono::seconds(120);
  Server server(loop, options, syncHandler([](Exchange& ex) {
                  ex.setHeader("Cache-Control", "no-store");
                  ex.respond(200, "application/json", "{\"status\":\"ok\"}\n");
                }));
  if (auto s = server.listen(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  loop.start();
  std::fprintf(stderr, "serving on %s with %u threads\n", server.localAddress().c_str(),
               loop.threadCount());

  std::promise<void> stop;
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  server.start([](tessaline::Status) {});
  stop.get_future().wait();
  (void)server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  loop.stop();
  return 0;
}
