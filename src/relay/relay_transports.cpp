#include "relay/relay_transports.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/host_port.hpp"
#include "base/text.hpp"
#include "client/redirect.hpp"
#include "relay/addr_guard.hpp"
#include "relay/redirect_policy.hpp"

namespace tessaline {

namespace asio = boost::asio;

struct RelayTransports::Guarded {
  Guarded(asio::io_context& io, net::TransportSettings settings, std::vector<IPPrefix> allowed)
      : guard(std::make_shared<const AddrGuard>(std::move(allowed))),
        client(io, withGuard(std::move(settings), guard)) {}

  static net::TransportSettings withGuard(net::TransportSettings settings,
                                          std::shared_ptr<const AddrGuard> guard) {
    // The proxy's own address is exempt: through a proxy the client puts the
    // target's addresses to the guard before every request, each redirect's
    // included.
    settings.dialGuard = [guard](const net::DialTarget& target) -> Status {
      if (target.toProxy) return {};
      return guard->control("tcp", joinHostPort(target.address, std::to_string(target.port)));
    };
    return settings;
  }

  std::shared_ptr<const AddrGuard> guard;
  net::HttpClient client;
};

RelayTransports::RelayTransports(asio::io_context& io, net::HttpClient& shared)
    : io_(io), shared_(shared) {}

RelayTransports::~RelayTransports() = default;

// Each thread takes the lock only when the list differs from the one it asked
// for last; transports are kept for life.
net::HttpClient& RelayTransports::guardedFor(const std::vector<IPPrefix>& allowed) {
  std::string key = allowedNetworksKey(allowed);
  if (const LastFound* last = lastFound_.find([&](const LastFound& l) { return l.key == key; })) {
    return *last->client;
  }
  net::HttpClient* client = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = guarded_.find(key);
    if (it == guarded_.end()) {
      it = guarded_.emplace(key, std::make_unique<Guarded>(io_, shared_.settings(), allowed)).first;
    }
    client = &it->second->client;
  }
  lastFound_.keep(LastFound{std::move(key), client});
  return *client;
}

namespace {

asio::awaitable<Result<net::HttpResponse>> sendChecked(RelayTransports& transports,
                                                       const RelaySendSettings& settings,
                                                       net::HttpRequest request) {
  net::HttpClient* client = &transports.shared();
  if (settings.mode == RelayMode::Parameter) {
    static const std::vector<IPPrefix> kNone;
    const auto& allowed = settings.allowedNetworks ? *settings.allowedNetworks : kNone;
    client = &transports.guardedFor(allowed);
  }
  if (!settings.followRedirects) co_return co_await client->send(std::move(request));
  const RedirectSettings policy{settings.mode, settings.allowedHosts};
  co_return co_await net::sendFollowingRedirects(
      *client, std::move(request),
      [policy](const net::HttpRequest& next, std::span<const net::RedirectHop> via) {
        return relayRedirectPolicy(
            policy, RedirectStep{next.url, via.front().url, via.back().url, via.size()});
      });
}

}  // namespace

asio::awaitable<Result<net::HttpResponse>> sendRelayed(RelayTransports& transports,
                                                       const RelaySendSettings& settings,
                                                       net::HttpRequest request) {
  // The common case needs no step of its own: the client's coroutine is
  // awaited in place of this call's.
  if (settings.mode != RelayMode::Parameter && !settings.followRedirects) {
    return transports.shared().send(std::move(request));
  }
  return sendChecked(transports, settings, std::move(request));
}

}  // namespace tessaline
