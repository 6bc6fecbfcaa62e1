#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip_prefix.hpp"
#include "base/per_thread_cache.hpp"
#include "client/http_client.hpp"
#include "relay/target.hpp"

namespace boost::asio {
class io_context;
}

namespace tessaline {

class AddrGuard;

// The relay's outbound transports: the shared one (also used for the token
// endpoint) and, for caller-chosen targets, one guarded transport per list of
// allowed networks. A guarded transport has its own pool; its dial guard
// checks every numeric destination except the proxy it chose itself.
class RelayTransports {
 public:
  RelayTransports(boost::asio::io_context& io, net::HttpClient& shared);
  ~RelayTransports();
  RelayTransports(const RelayTransports&) = delete;
  RelayTransports& operator=(const RelayTransports&) = delete;

  net::HttpClient& shared() { return shared_; }
  // Built on first use for a list and kept for the life of the process.
  net::HttpClient& guardedFor(const std::vector<IPPrefix>& allowed);

 private:
  struct Guarded;
  boost::asio::io_context& io_;
  net::HttpClient& shared_;
  // The transport a thread found last: requests in mode "parameter" nearly
  // always ask for the list of the request before.
  struct LastFound {
    std::string key;
    net::HttpClient* client = nullptr;
  };
  PerThreadCache<LastFound> lastFound_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Guarded>, std::less<>> guarded_;
};

// What one relayed request needs of the relay settings to be sent.
struct RelaySendSettings {
  RelayMode mode = RelayMode::Passthrough;
  bool followRedirects = false;
  std::span<const std::string> allowedHosts;
  const std::vector<IPPrefix>* allowedNetworks = nullptr;
};

// Sends one relayed request: through the guarded transport in mode
// "parameter" (where a proxied target's own addresses, every redirect's
// included, are checked before it goes, since the proxy's connection cannot
// be seen), redirects followed only when
// configured and then only as the relay's redirect policy allows. The
// request's deadline covers every hop and the body.
boost::asio::awaitable<Result<net::HttpResponse>> sendRelayed(RelayTransports& transports,
                                                              const RelaySendSettings& settings,
                                                              net::HttpRequest request);

}  // namespace tessaline
