#include "relay/relay_transports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <vector>

namespace tessaline {
namespace {

std::vector<IPPrefix> networks(std::initializer_list<std::string_view> texts) {
  std::vector<IPPrefix> out;
  for (std::string_view text : texts) out.push_back(*parsePrefixOrAddr(text));
  return out;
}

// A thread that asked for one list and then another gets each list's own
// transport, the same one every thread gets, and never one of another relay.
TEST(RelayTransports, OneGuardedTransportPerListOfNetworks) {
  boost::asio::io_context io;
  net::HttpClient shared(io, net::TransportSettings{});
  RelayTransports transports(io, shared);
  RelayTransports other(io, shared);
  const auto loopback = networks({"127.0.0.0/8"});
  const auto privateNets = networks({"10.0.0.0/8", "fd00::/8"});

  net::HttpClient* forLoopback = &transports.guardedFor(loopback);
  net::HttpClient* forPrivate = &transports.guardedFor(privateNets);
  EXPECT_NE(forLoopback, forPrivate);
  EXPECT_NE(forLoopback, &shared);
  EXPECT_EQ(&transports.guardedFor(networks({"127.0.0.1/8"})), forLoopback);
  EXPECT_EQ(&transports.guardedFor(privateNets), forPrivate);
  net::HttpClient* othersLoopback = &other.guardedFor(loopback);
  EXPECT_NE(othersLoopback, forLoopback);
  EXPECT_EQ(&transports.guardedFor(loopback), forLoopback);
  EXPECT_EQ(std::async(std::launch::async, [&] { return &transports.guardedFor(loopback); }).get(),
            forLoopback);
  EXPECT_EQ(&other.guardedFor(loopback), othersLoopback);
}

}  // namespace
}  // namespace tessaline
