#include "relay/relay_transports.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/instance_id.hpp"
#include "base/text.hpp"
#include "net/redirect.hpp"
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
    // The proxy's own address is exempt: through a proxy the target's
    // addresses are checked before the request (sendRelayed).
    settings.dialGuard = [guard](const net::DialTarget& target) -> Status {
      if (target.toProxy) return {};
      const std::string address = target.address.find(':') == std::string::npos
                                      ? fmt::format("{}:{}", target.address, target.port)
                                      : fmt::format("[{}]:{}", target.address, target.port);
      return guard->control("tcp", address);
    };
    return settings;
  }

  std::shared_ptr<const AddrGuard> guard;
  net::HttpClient client;
};

RelayTransports::RelayTransports(asio::io_context& io, net::HttpClient& shared)
    : io_(io), shared_(shared), id_(newInstanceId()) {}

RelayTransports::~RelayTransports() = default;

// Every request in mode "parameter" asks, on every worker, nearly always for
// the list of the request before: each thread keeps the transport it found
// last and takes the lock only when the list changes. Ids are never reused,
// and transports are kept for life.
net::HttpClient& RelayTransports::guardedFor(const std::vector<IPPrefix>& allowed) {
  struct LastFound {
    std::uint64_t owner = 0;
    std::string key;
    net::HttpClient* client = nullptr;
  };
  thread_local LastFound last;
  std::string key = allowedNetworksKey(allowed);
  if (last.owner == id_ && last.key == key) return *last.client;
  net::HttpClient* client = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = guarded_.find(key);
    if (it == guarded_.end()) {
      it = guarded_.emplace(key, std::make_unique<Guarded>(io_, shared_.settings(), allowed)).first;
    }
    client = &it->second->client;
  }
  last.owner = 0;  // stays unusable if the key cannot be kept
  last.key = std::move(key);
  last.client = client;
  last.owner = id_;
  return *client;
}

std::string hostPort(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  std::string host(parsed->encoded_host_address());
  if (parsed->has_port()) {
    return std::string(parsed->encoded_host_and_port());
  }
  const std::string port = equalFoldAscii(parsed->scheme(), "https") ? "443" : "80";
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return host + ":" + port;
}

asio::awaitable<Status> checkHost(const AddrGuard& guard, std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return guard.check(literal);
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(fmt::format("lookup {}: {}", host, rec.message()));
  for (const auto& entry : results) {
    if (Status ok = guard.check(entry.endpoint().address()); !ok) co_return ok;
  }
  co_return Status{};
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
    auto proxy = client->settings().proxies.proxyFor(request.url);
    if (!proxy) co_return fail(proxy.error());
    if (*proxy) {
      auto target = boost::urls::parse_uri_reference(request.url);
      if (!target) co_return fail(Error("invalid URL " + quote(request.url)));
      AddrGuard guard(allowed);
      if (Status ok = co_await checkHost(guard, std::string(target->encoded_host_address())); !ok) {
        co_return fail(ok.error());
      }
    }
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
