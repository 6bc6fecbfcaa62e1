#include "client/idle_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::net::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The pool's defaults, but for a trim that takes effect at once.
constexpr auto kNoGrace = 0ms;

// Connected socket pairs on loopback: the client ends go to the pool, the
// server ends show what the pool did with them.
class IdlePoolTest : public ::testing::Test {
 protected:
  IdlePoolTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  IdlePool::Socket connect(asio::io_context& io) {
    IdlePool::Socket client(io.get_executor());
    client.connect(acceptor_.local_endpoint());
    servers_.push_back(acceptor_.accept());
    return client;
  }

  // Whether the pool closed the client end of server end `i`.
  bool closedByPool(std::size_t i) {
    servers_[i].non_blocking(true);
    char c = 0;
    boost::system::error_code ec;
    for (int tries = 0; tries < 100; ++tries) {
      servers_[i].read_some(asio::buffer(&c, 1), ec);
      if (ec == asio::error::eof) return true;
      if (ec != asio::error::would_block) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Runs what the event loop has ready, as one pass of a busy loop would.
  void loopRound() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> servers_;
};

TEST_F(IdlePoolTest, KeepsAtMostTheLimitsAndHandsBackNewestFirst) {
  auto pool = std::make_shared<IdlePool>(5, 3, 90s, kNoGrace);
  for (int i = 0; i < 4; ++i) pool->put("a:80", connect(io_));
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 3u);
  EXPECT_TRUE(closedByPool(0));  // over the per-host limit: the oldest goes
  for (int i = 0; i < 3; ++i) pool->put("b:80", connect(io_));
  loopRound();
  EXPECT_EQ(pool->idleCount(), 5u);
  EXPECT_EQ(pool->idleCount("a:80"), 2u);
  EXPECT_TRUE(closedByPool(1));  // over the total: the oldest of all goes

  auto taken = pool->take("b:80", io_.get_executor());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->local_endpoint(), servers_[6].remote_endpoint());
  EXPECT_FALSE(pool->take("c:80", io_.get_executor()));
}

TEST_F(IdlePoolTest, ConnectionsBeyondTheLimitsServeTheNextRequestsThenClose) {
  auto ex = io_.get_executor();
  // Four exchanges end together; two more requests come in before the loop
  // comes round and take parked connections instead of dialing.
  auto pool = std::make_shared<IdlePool>(10, 2, 90s, kNoGrace);
  for (int i = 0; i < 4; ++i) pool->claim("a:80", ex);
  for (int i = 0; i < 4; ++i) {
    pool->settle("a:80", ex);
    pool->put("a:80", connect(io_));
  }
  std::vector<IdlePool::Socket> inUse;
  for (int i = 0; i < 2; ++i) {
    pool->claim("a:80", ex);
    inUse.push_back(*pool->take("a:80", ex));
  }
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 2u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(closedByPool(i)) << i;
  // Once nothing is under way, the limit holds again.
  for (auto& socket : inUse) {
    pool->settle("a:80", ex);
    pool->put("a:80", std::move(socket));
  }
  EXPECT_EQ(pool->idleCount("a:80"), 4u);
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 2u);
  EXPECT_TRUE(closedByPool(0));  // the oldest go first
  EXPECT_TRUE(closedByPool(1));

  // While exchanges run, each may keep one more idle.
  pool = std::make_shared<IdlePool>(4, 2, 90s, kNoGrace);
  servers_.clear();
  for (int i = 0; i < 8; ++i) pool->claim("a:80", ex);
  for (int i = 0; i < 5; ++i) {
    pool->settle("a:80", ex);
    pool->put("a:80", connect(io_));
  }
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 5u);  // three exchanges still under way
  pool->settle("a:80", ex);
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 4u);
  EXPECT_TRUE(closedByPool(0));
  pool->settle("a:80", ex);
  pool->settle("a:80", ex);
  pool->settle("a:80", ex);  // one settle too many changes nothing
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 2u);
  EXPECT_EQ(pool->idleCount(), 2u);
  auto taken = pool->take("a:80", ex);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->local_endpoint(), servers_[4].remote_endpoint());

  // The total limit counts the exchanges to every host.
  pool = std::make_shared<IdlePool>(3, 10, 90s, kNoGrace);
  servers_.clear();
  pool->claim("b:80", ex);
  for (int i = 0; i < 4; ++i) pool->claim("a:80", ex);
  for (int i = 0; i < 4; ++i) {
    pool->settle("a:80", ex);
    pool->put("a:80", connect(io_));
  }
  loopRound();
  EXPECT_EQ(pool->idleCount(), 4u);
  pool->settle("b:80", ex);
  loopRound();
  EXPECT_EQ(pool->idleCount(), 3u);
  EXPECT_TRUE(closedByPool(0));
}

TEST_F(IdlePoolTest, LimitsHoldForAllIoContextsTogether) {
  asio::io_context other;
  auto ex = io_.get_executor();
  // The io_context whose parking went over the limit closes its own oldest.
  auto pool = std::make_shared<IdlePool>(10, 3, 90s, kNoGrace);
  for (int i = 0; i < 2; ++i) pool->put("a:80", connect(io_));
  for (int i = 0; i < 2; ++i) pool->put("a:80", connect(other));
  EXPECT_EQ(pool->idleCount("a:80"), 4u);
  other.poll();
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 3u);
  EXPECT_TRUE(closedByPool(2));
  EXPECT_FALSE(closedByPool(0));

  // An io_context whose exchanges end with none of its own to close asks the
  // others to close theirs: for one host, and for the total.
  struct Case {
    std::size_t maxIdle, maxIdlePerHost, left;
  };
  for (const Case c : {Case{10, 2, 2}, Case{3, 10, 3}}) {
    SCOPED_TRACE(c.maxIdle);
    pool = std::make_shared<IdlePool>(c.maxIdle, c.maxIdlePerHost, 90s, kNoGrace);
    servers_.clear();
    for (int i = 0; i < 2; ++i) pool->claim("a:80", ex);
    for (int i = 0; i < 4; ++i) pool->put("a:80", connect(other));
    other.restart();
    other.poll();
    EXPECT_EQ(pool->idleCount("a:80"), 4u);
    for (int i = 0; i < 2; ++i) pool->settle("a:80", ex);
    loopRound();
    other.restart();
    other.poll();
    EXPECT_EQ(pool->idleCount("a:80"), c.left);
    EXPECT_EQ(pool->idleCount(), c.left);
    EXPECT_TRUE(closedByPool(0));  // the oldest go first
    EXPECT_FALSE(closedByPool(3));
    EXPECT_FALSE(pool->take("a:80", ex));
    EXPECT_TRUE(pool->take("a:80", other.get_executor()));
  }
}

// Workers on their own threads park and take connections at once; once they
// stop, the limits hold for them all together.
TEST_F(IdlePoolTest, WorkersOnTheirOwnThreadsKeepTheLimitsTogether) {
  constexpr std::size_t kMaxIdle = 6;
  constexpr std::size_t kPerHost = 4;
  auto pool = std::make_shared<IdlePool>(kMaxIdle, kPerHost, 90s, kNoGrace);
  constexpr int kWorkers = 3;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int w = 0; w < kWorkers; ++w) contexts.push_back(std::make_unique<asio::io_context>());
  auto work = [&](asio::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<tcp::socket> servers;
    auto ex = io.get_executor();
    for (int round = 0; round < 300; ++round) {
      const std::string key = round % 3 == 0 ? "b:80" : "a:80";
      std::vector<IdlePool::Socket> inUse;
      for (int i = 0; i < round % 7 + 1; ++i) {
        pool->claim(key, ex);
        if (auto parked = pool->take(key, ex)) {
          inUse.push_back(std::move(*parked));
          continue;
        }
        IdlePool::Socket fresh(ex);
        fresh.connect(acceptor.local_endpoint());
        servers.push_back(acceptor.accept());
        inUse.push_back(std::move(fresh));
      }
      for (auto& socket : inUse) {
        pool->settle(key, ex);
        pool->put(key, std::move(socket));
      }
      io.restart();
      io.poll();
    }
  };
  std::vector<std::thread> workers;
  for (auto& io : contexts) workers.emplace_back(work, std::ref(*io));
  for (auto& worker : workers) worker.join();
  // Trims asked of one worker by another run on its next rounds.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& io : contexts) {
      io->restart();
      io->poll();
    }
  }
  EXPECT_LE(pool->idleCount("a:80"), kPerHost);
  EXPECT_LE(pool->idleCount("b:80"), kPerHost);
  EXPECT_LE(pool->idleCount(), kMaxIdle);
  EXPECT_GT(pool->idleCount(), 0u);
  pool.reset();  // its connections go before their io_contexts
}

TEST_F(IdlePoolTest, ConnectionsBeyondTheLimitsStayForTheirGrace) {
  auto ex = io_.get_executor();
  auto pool = std::make_shared<IdlePool>(10, 1, 90s, 1s);
  for (int i = 0; i < 3; ++i) pool->put("a:80", connect(io_));
  loopRound();
  EXPECT_EQ(pool->idleCount("a:80"), 3u);  // parked a moment ago
  // Wanted again within the grace: nothing was closed that is needed.
  auto taken = pool->take("a:80", ex);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->local_endpoint(), servers_[2].remote_endpoint());
  io_.restart();
  io_.run_for(100ms);
  EXPECT_EQ(pool->idleCount("a:80"), 2u);
  // A connection parked later gets its own grace; the surplus goes oldest
  // first once its grace is over.
  pool->put("a:80", std::move(*taken));
  io_.restart();
  io_.run_for(1200ms);
  EXPECT_EQ(pool->idleCount("a:80"), 1u);
  EXPECT_TRUE(closedByPool(0));
  EXPECT_TRUE(closedByPool(1));
  EXPECT_FALSE(closedByPool(2));
}

TEST_F(IdlePoolTest, HandsOutOnlyLiveConnectionsOfTheCallersContext) {
  auto pool = std::make_shared<IdlePool>(10, 10, 90s);
  asio::io_context other;
  pool->put("a:80", connect(other));
  EXPECT_FALSE(pool->take("a:80", io_.get_executor()));
  EXPECT_TRUE(pool->take("a:80", other.get_executor()));

  pool->put("a:80", connect(io_));
  servers_.back().close();  // the peer closed it while idle
  std::this_thread::sleep_for(20ms);
  pool->put("a:80", connect(io_));
  asio::write(servers_.back(), asio::buffer("unasked", 7));  // or spoke unasked
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pool->take("a:80", io_.get_executor()));
  EXPECT_EQ(pool->idleCount(), 0u);
}

TEST_F(IdlePoolTest, AConnectionParkedAMomentAgoIsCheckedAsWell) {
  // Bytes an upstream sends after an answer (a late body, a stray answer)
  // arrive moments after the connection is parked; they must never reach
  // the next request as its answer.
  auto pool = std::make_shared<IdlePool>(10, 10, 90s);
  pool->put("a:80", connect(io_));
  asio::write(servers_.back(), asio::buffer("HTTP/1.1 200 OK\r\n\r\n", 19));
  pool->put("a:80", connect(io_));
  servers_.back().close();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pool->take("a:80", io_.get_executor()));
  EXPECT_EQ(pool->idleCount(), 0u);
}

// A destination that once sent bytes nobody asked for gets no connection
// back for a while: its next late bytes could come after the next request
// went out, where nothing tells them from that request's answer.
TEST_F(IdlePoolTest, ADestinationThatSpokeUnaskedGetsNoConnectionBack) {
  auto pool = std::make_shared<IdlePool>(10, 10, 90s);
  pool->put("a:80", connect(io_));
  asio::write(servers_.back(), asio::buffer("late", 4));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pool->take("a:80", io_.get_executor()));

  pool->put("a:80", connect(io_));  // a well-behaved connection to the same place
  EXPECT_EQ(pool->idleCount("a:80"), 0u);
  EXPECT_TRUE(closedByPool(1));
  EXPECT_FALSE(pool->take("a:80", io_.get_executor()));

  // As the engine does for bytes after an answer, while its exchange is on.
  pool->claim("c:80", io_.get_executor());
  pool->distrust("c:80");
  pool->settle("c:80", io_.get_executor());
  pool->put("c:80", connect(io_));
  EXPECT_EQ(pool->idleCount("c:80"), 0u);

  pool->put("b:80", connect(io_));  // other destinations are unaffected
  EXPECT_TRUE(pool->take("b:80", io_.get_executor()));
}

TEST_F(IdlePoolTest, ClosesConnectionsPastTheirLifetimeWithoutBeingAsked) {
  auto pool = std::make_shared<IdlePool>(10, 10, 100ms);
  pool->put("a:80", connect(io_));
  pool->put("b:80", connect(io_));
  io_.run_for(300ms);
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_TRUE(closedByPool(0));
  EXPECT_TRUE(closedByPool(1));
  // A later connection arms the sweep again.
  pool->put("a:80", connect(io_));
  io_.restart();
  io_.run_for(300ms);
  EXPECT_EQ(pool->idleCount(), 0u);
}

}  // namespace
}  // namespace tessaline::net::detail
