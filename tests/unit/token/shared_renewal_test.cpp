// The token store in front of the real token endpoint exchange: however many
// callers find the held token expired, the endpoint sees one request.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/event_loop.hpp"
#include "base/output_sink.hpp"
#include "client/http_client.hpp"
#include "ops/metrics.hpp"
#include "token/token_exchange.hpp"
#include "token/token_store.hpp"
#include "unit/support/test_server.hpp"

namespace tessaline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RawRequest;
using net::testing::TestServer;

// The store renewing through the real exchange and outbound client, as the
// relay wires them.
struct RealRenewal {
  RealRenewal() { loop.start(); }
  ~RealRenewal() { loop.stop(); }

  net::EventLoop loop{2};
  net::HttpClient client{loop.context(), net::TransportSettings{}};
  MetricsRegistry registry;
  Metrics metrics{registry, "2.2.1"};
  Logger log{LoggerOptions{LogLevel::Debug, LogFormat::Text, nullptr, {}},
             std::make_shared<MemorySink>()};
  TokenExchange exchange{
      {client, metrics, log, [](std::string_view) {}, [this] { return store.currentToken(); }}};
  TokenStore store{loop.context().get_executor(),
                   [this](ConfigPtr c) { return exchange.renewToken(std::move(c)); }, log};
};

TEST(SharedRenewal, ThousandCallersWithAnExpiredTokenCauseOneTokenRequest) {
  std::atomic<int> tokenRequests{0};
  TestServer idp([&](net::testing::tcp::socket& s, const RawRequest& req) {
    if (req.target != "/token") return false;
    ++tokenRequests;
    // Slow enough that every caller arrives while the renewal is in flight.
    std::this_thread::sleep_for(300ms);
    TestServer::send(
        s, net::testing::response(200, "OK", {{"Content-Type", "application/json"}},
                                  R"({"access_token":"at-shared-renewal-1","expires_in":3600})"));
    return true;
  });

  RealRenewal wiring;
  net::EventLoop& loop = wiring.loop;
  TokenStore& store = wiring.store;

  auto config = std::make_shared<Config>();
  config->Login = LoginConfig{};
  config->Login->URL = idp.url("/token");
  config->Login->GrantType = "client_credentials";
  config->Login->ClientID = "relay";
  config->Login->ClientSecret = "secret";
  config->Login->Parameters = {{"AccessToken", "access_token"}, {"ExpiresIn", "expires_in"}};

  auto expired = std::make_shared<Token>();
  expired->AccessToken = "at-expired";
  expired->IssuedAt = std::chrono::system_clock::now() - 2min;
  expired->ExpiresAt = expired->IssuedAt + 1min;
  store.recordRenewal(TokenPtr(expired));
  ASSERT_EQ(store.status().state, "expired");

  constexpr int kCallers = 1000;
  std::vector<std::future<Result<TokenPtr>>> futures;
  futures.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    // Relayed requests wait with a time limit, start-up without: both join.
    futures.push_back(
        asio::co_spawn(loop.context(),
                       i % 2 ? store.getValidTokenWithTimeout(config) : store.getValidToken(config),
                       asio::use_future));
  }
  std::vector<TokenPtr> tokens;
  for (auto& f : futures) {
    auto outcome = f.get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    tokens.push_back(*outcome);
  }
  loop.stop();

  EXPECT_EQ(tokenRequests.load(), 1);
  EXPECT_EQ(idp.requests().size(), 1u);
  for (const TokenPtr& t : tokens) {
    ASSERT_EQ(t, tokens.front());  // the very same record, not an equal copy
  }
  EXPECT_EQ(tokens.front()->AccessToken, "at-shared-renewal-1");
  EXPECT_EQ(store.currentToken(), tokens.front());
  EXPECT_EQ(store.status().state, "valid");
}

// The refresh request reads the held refresh token from the store while the
// store runs the renewal: the renewal must not start under the store's lock.
TEST(SharedRenewal, RenewalRefreshesWithTheRefreshTokenTheStoreHolds) {
  TestServer idp([](net::testing::tcp::socket& s, const RawRequest&) {
    TestServer::send(
        s, net::testing::response(200, "OK", {{"Content-Type", "application/json"}},
                                  R"({"access_token":"at-refreshed-1","expires_in":3600})"));
    return true;
  });
  RealRenewal wiring;
  net::EventLoop& loop = wiring.loop;
  TokenStore& store = wiring.store;

  auto config = std::make_shared<Config>();
  config->Refresh = RefreshConfig{};
  config->Refresh->URL = idp.url("/token");
  config->Refresh->Method = "POST";
  config->Refresh->Data = "grant_type=refresh_token&refresh_token=${REFRESHTOKEN}";
  config->Refresh->Parameters = {{"AccessToken", "access_token"}, {"ExpiresIn", "expires_in"}};

  auto expired = std::make_shared<Token>();
  expired->AccessToken = "at-expired";
  expired->RefreshToken = "rt-held-by-the-store";
  expired->IssuedAt = std::chrono::system_clock::now() - 2min;
  expired->ExpiresAt = expired->IssuedAt + 1min;
  store.recordRenewal(TokenPtr(expired));

  auto renewed = asio::co_spawn(loop.context(), store.getValidToken(config), asio::use_future);
  if (renewed.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the renewal never finished";
    std::abort();  // the loop's threads are stuck; nothing can be cleaned up
  }
  auto outcome = renewed.get();
  loop.stop();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ((*outcome)->AccessToken, "at-refreshed-1");
  auto requests = idp.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=rt-held-by-the-store");
}

}  // namespace
}  // namespace tessaline
