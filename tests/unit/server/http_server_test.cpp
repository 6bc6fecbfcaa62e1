#include "server/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/event_loop.hpp"
#include "base/thread_load.hpp"
#include "server/router.hpp"
#include "unit/support/test_client.hpp"

namespace tessaline::net {
namespace {

using namespace std::chrono_literals;
using testing::Response;
using testing::TestClient;
using Clock = std::chrono::steady_clock;

Task<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A server on 127.0.0.1, port 0, on its own two-thread loop.
class ServerFixture : public ::testing::Test {
 protected:
  // Sends a request and closes the connection while it is being answered.
  void askAndLeave() {
    TestClient c;
    ASSERT_TRUE(c.connect(port()));
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    c.close();
  }

  void startServer(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    if (!options.errorLog) {
      options.errorLog = [this](std::string_view m) {
        std::lock_guard lock(logMu_);
        log_.emplace_back(m);
      };
    }
    loop_.start();
    server_ = std::make_unique<Server>(loop_, std::move(options), std::move(handler));
    ASSERT_TRUE(server_->listen());
    server_->start([this](Status s) { served_.set_value(std::move(s)); });
  }

  void TearDown() override {
    if (server_) (void)server_->shutdown(Clock::now() + 2s);
    loop_.stop();
  }

  std::uint16_t port() const { return server_->port(); }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  EventLoop loop_{2};
  std::unique_ptr<Server> server_;
  std::promise<Status> served_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// Answers with the method and the path; POST bodies are echoed after them.
Handler echoHandler() {
  return [](Exchange& ex) -> Task<void> {
    std::string body = std::string(ex.method()) + " " + std::string(ex.target());
    if (ex.method() == "POST") {
      std::string in;
      if (Status s = co_await ex.readBodyAll(in); !s) {
        ex.respond(400, "text/plain", s.error().message());
        co_return;
      }
      body += " " + in;
    }
    ex.respond(200, "text/plain", body);
  };
}

TEST_F(ServerFixture, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  std::atomic<int> calls{0};
  startServer([&](Exchange& ex) -> Task<void> {
    const int n = ++calls;
    // The first request is the slowest: answers must still come in order.
    if (n == 1) co_await sleepFor(100ms);
    // A body left unread by the handler is skipped, keeping the connection.
    ex.respond(200, "text/plain", std::string(ex.target()));
  });
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  for (std::string_view want : {"/one", "/two", "/three"}) {
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_FALSE(r->header("Connection"));
    EXPECT_TRUE(r->header("Date"));
  }
  c.send("GET /four HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/four");
  EXPECT_EQ(calls.load(), 4);
}

// On a busy loop the wait for a kept-alive caller's next request starts a
// round later; nothing else changes: requests sent at once or late are
// answered, and the idle connection still goes at shutdown.
TEST_F(ServerFixture, ABusyLoopServesKeptAliveCallersAlike) {
  startServer([](Exchange& ex) -> Task<void> {
    // Requests held open on the connection's own thread make it busy; they
    // go with the fixture's loop threads.
    static thread_local std::vector<std::unique_ptr<ThreadLoad::Request>> held;
    if (ex.target() == "/busy") {
      while (held.size() < ThreadLoad::kBusyFrom) {
        held.push_back(std::make_unique<ThreadLoad::Request>());
      }
    }
    ex.respond(200, "text/plain", std::string(ex.target()) + (ThreadLoad::busy() ? " busy" : ""));
    co_return;
  });
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  for (std::string_view target : {"/busy", "/now", "/late", "/now"}) {
    if (target == "/late") std::this_thread::sleep_for(50ms);
    c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body, std::string(target) + " busy");
  }
  // Without a time-out for idle connections, only closing them at once lets
  // the shutdown end before its deadline.
  EXPECT_TRUE(server_->shutdown(Clock::now() + 30s));
  EXPECT_TRUE(c.closedWithin(10s));
}

TEST_F(ServerFixture, ConnectionPersistenceFollowsVersionAndHeaders) {
  startServer(echoHandler());
  struct Case {
    std::string request;
    bool head;
    std::string body;
    std::optional<std::string> connectionHeader;
    bool closes;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, "GET /a", std::nullopt, false},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "GET /a", "close", true},
      {"GET /a HTTP/1.0\r\n\r\n", false, "GET /a", std::nullopt, true},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "GET /a", "keep-alive", false},
      {"HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "", std::nullopt, false},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       false, "POST /p abcdefg", std::nullopt, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    TestClient c;
    ASSERT_TRUE(c.connect(port()));
    c.send(tc.request);
    std::optional<Response> r = c.read(3s, tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->header("Connection"), tc.connectionHeader);
    if (tc.head) {
      EXPECT_EQ(r->header("Content-Length"), "7");
    }
    EXPECT_EQ(c.closedWithin(tc.closes ? 2000ms : 200ms), tc.closes);
    EXPECT_EQ(c.pending(), "");
  }
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  startServer(echoHandler());
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  std::optional<std::string> interim = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("data");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /e data");
}

TEST_F(ServerFixture, StreamedResponsesAreChunkedOrCloseDelimited) {
  // Outlives the server: the handler's last send and this test's end are
  // ordered only through the socket, which the race detector does not see.
  static const std::string piece(10000, 'x');
  startServer([&](Exchange& ex) -> Task<void> {
    ex.setHeader("Content-Type", "text/plain");
    for (int i = 0; i < 3; ++i) {
      if (Status s = co_await ex.write(piece); !s) co_return;
      if (Status s = co_await ex.flush(); !s) co_return;
    }
  });
  {
    TestClient c;
    ASSERT_TRUE(c.connect(port()));
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->body, piece + piece + piece);
    EXPECT_FALSE(c.closedWithin(100ms));
  }
  {
    TestClient c;
    ASSERT_TRUE(c.connect(port()));
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->header("Transfer-Encoding"));
    EXPECT_FALSE(r->header("Content-Length"));
    EXPECT_EQ(r->body, piece + piece + piece);
  }
}

TEST_F(ServerFixture, DeclaredContentLengthKeepsFraming) {
  startServer([](Exchange& ex) -> Task<void> {
    ex.setHeader("Content-Length", ex.target() == "/long" ? "3" : "10");
    co_await ex.write("hello");
  });
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  // Too much written: only the declared bytes go out and the next answer
  // still parses.
  c.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\nGET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hel");
  }
  // Too little written: the connection is closed after the short body.
  c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_NE(c.pending().find("\r\n\r\nhello"), std::string::npos);
}

// A body of declared length sent in pieces as they come: exactly the pieces,
// the connection kept; one that ends short closes the connection after it.
TEST_F(ServerFixture, DeclaredLengthBodiesStreamInPieces) {
  static const std::string piece(10000, 'x');
  startServer([](Exchange& ex) -> Task<void> {
    ex.setHeader("Content-Length", "30000");
    const int pieces = ex.target() == "/short" ? 2 : 3;
    for (int i = 0; i < pieces; ++i) {
      if (Status s = co_await ex.write(piece); !s) co_return;
      if (Status s = co_await ex.flush(); !s) co_return;
    }
    if (ex.target() == "/more") {
      Status more = co_await ex.write("y");  // past the declared length
      EXPECT_FALSE(more);
    }
  });
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  for (const char* target : {"/whole", "/more", "/whole"}) {
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->header("Content-Length"), "30000");
    EXPECT_FALSE(r->header("Transfer-Encoding"));
    EXPECT_EQ(r->body, piece + piece + piece);
  }
  c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.closedWithin(2s));
  const std::string got = c.pending();
  const std::size_t bodyAt = got.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(got.substr(bodyAt + 4), piece + piece);
}

TEST_F(ServerFixture, OversizedHeaderBlockGets431AndClose) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.maxHeaderBytes = 1024;
  startServer(
      [&](Exchange& ex) -> Task<void> {
        ++calls;
        ex.respond(200, "", "");
        co_return;
      },
      options);
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(calls.load(), 0);

  // A header block within the limit is served.
  TestClient ok;
  ASSERT_TRUE(ok.connect(port()));
  ok.send("GET / HTTP/1.1\r\nHost: x\r\nX-Small: " + std::string(900, 'a') + "\r\n\r\n");
  r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerFixture, MalformedRequestsGet400) {
  startServer(echoHandler());
  for (std::string_view request :
       {"GET / HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "NOT HTTP\r\n\r\n"}) {
    SCOPED_TRACE(request);
    TestClient c;
    ASSERT_TRUE(c.connect(port()));
    c.send(request);
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closedWithin(2s));
  }
}

// Requests built to crash, smuggle or grow the server: each is refused with
// 400 and its connection closed, nothing of it reaches the handler as a
// request of its own, and the server goes on serving.
TEST_F(ServerFixture, HostileRequestsAreRefusedAndTheServerGoesOn) {
  std::mutex mu;
  std::vector<std::string> seen;
  startServer([&](Exchange& ex) -> Task<void> {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(ex.target());
    }
    if (ex.method() == "POST") {
      std::string in;
      if (Status s = co_await ex.readBodyAll(in); !s) {
        ex.respond(400, "text/plain", s.error().message());
        co_return;
      }
    }
    ex.respond(200, "text/plain", "ok");  // PUT bodies are left for the server
  });
  const std::string big(65534, 'a');
  const std::string longLine(20000, 'a');
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"field value of 64 KiB", "GET /a HTTP/1.1\r\nHost: x\r\nX: " + big + "\r\n\r\n"},
      {"field name of 64 KiB", "GET /a HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n"},
      {"large field on a kept-alive request",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nX: " + big + "\r\n\r\n"},
      {"large field in a chunked trailer",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX: " + big +
           "\r\n\r\n"},
      {"gzip coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked then gzip",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"identity coding",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled},
      {"unknown coding",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"endless chunk line, body read",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longLine},
      {"endless chunk line, body left",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longLine},
      {"long chunk extension arriving whole, body read",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longLine +
           "\r\nz\r\n0\r\n\r\n"},
      {"long chunk extension arriving whole, body left",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longLine +
           "\r\nz\r\n0\r\n\r\n"},
      {"long extension of the last chunk arriving whole",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0;" + longLine +
           "\r\n\r\n"},
      {"endless trailer section",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + longLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    ASSERT_TRUE(client.connect(port()));
    client.send(c.request);
    std::optional<Response> r = client.read();
    ASSERT_TRUE(r);
    if (r->status == 200) r = client.read();  // the kept-alive case's first answer
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(client.closedWithin(2s));

    TestClient next;
    ASSERT_TRUE(next.connect(port()));
    next.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    r = next.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/smuggled"), 0);
}

// A handler that read the broken body and answered for itself is heard; only
// a handler that never met the fault has its answer replaced by the server's.
TEST_F(ServerFixture, BrokenChunkedBodyKeepsTheAnswerOfAHandlerThatReadIt) {
  startServer([](Exchange& ex) -> Task<void> {
    if (ex.method() == "POST") {
      std::string in;
      if (Status s = co_await ex.readBodyAll(in); !s) {
        ex.setHeader("X-Handler", "yes");
        ex.respond(400, "application/json", "{\"error\":\"" + s.error().message() + "\"}");
        co_return;
      }
    }
    ex.respond(200, "text/plain", "ok");
  });
  for (std::string_view body : {"zz\r\nab\r\n0\r\n\r\n", "2\r\nabXX\r\n0\r\n\r\n"}) {
    for (std::string_view method : {"POST", "PUT"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(body));
      TestClient c;
      ASSERT_TRUE(c.connect(port()));
      c.send(std::string(method) + " /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(body));
      std::optional<Response> r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      if (method == "POST") {
        EXPECT_EQ(r->header("X-Handler"), "yes");
        EXPECT_EQ(r->header("Content-Type"), "application/json");
        EXPECT_TRUE(r->body.starts_with("{\"error\":")) << r->body;
      } else {
        EXPECT_EQ(r->header("X-Handler"), std::nullopt);
        EXPECT_EQ(r->body, "400 Bad Request");
      }
      EXPECT_TRUE(c.closedWithin(2s));
    }
  }
}

// A handler that cannot finish its answer leaves it unfinished: the caller
// gets what was written, then the connection ends without the last chunk or
// short of the declared length.
TEST_F(ServerFixture, AbortedResponseEndsWithoutItsLastChunk) {
  startServer([](Exchange& ex) -> Task<void> {
    ex.setStatus(200);
    if (ex.path() == "/declared") ex.setHeader("Content-Length", "100");
    (void)co_await ex.write("partial");
    (void)co_await ex.flush();
    ex.abortResponse();
  });
  for (std::string_view path : {"/chunked", "/declared"}) {
    SCOPED_TRACE(path);
    TestClient c;
    ASSERT_TRUE(c.connect(port()));
    c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<std::string> head = c.readUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
    EXPECT_TRUE(c.closedWithin(2s));
    EXPECT_NE(c.pending().find("partial"), std::string::npos) << c.pending();
    EXPECT_EQ(c.pending().find("0\r\n\r\n"), std::string::npos) << c.pending();
  }
}

TEST_F(ServerFixture, AFailingHandlerEndsOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> failures;
  ServerOptions options;
  options.failureLog = [&](std::string_view remote, std::string_view what) {
    std::lock_guard lock(mu);
    failures.push_back(std::string(remote) + " " + std::string(what));
  };
  startServer(
      [](Exchange& ex) -> Task<void> {
        if (ex.path() == "/throw") throw std::runtime_error("handler broke");
        ex.respond(200, "text/plain", "ok");
        co_return;
      },
      options);
  TestClient failing;
  ASSERT_TRUE(failing.connect(port()));
  failing.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(failing.closedWithin(2s));

  TestClient next;
  ASSERT_TRUE(next.connect(port()));
  next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Response> r = next.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("127.0.0.1:")) << failures[0];
  EXPECT_TRUE(failures[0].ends_with(" handler broke")) << failures[0];
}

// A body read while the answer is being written (a relayed upload and
// download at once) keeps its own time-out: the writes do not move it.
TEST_F(ServerFixture, ReadsAndWritesAtOnceKeepTheirOwnTimeOuts) {
  ServerOptions options;
  options.readTimeout = 1s;
  std::atomic<bool> readDone{false};
  // The handler uses this frame's locals: the test waits for it to end.
  std::atomic<bool> handlerDone{false};
  int ticks = 0;
  std::optional<std::string> readError;
  Clock::duration readTook{};
  startServer(
      [&](Exchange& ex) -> Task<void> {
        const auto start = Clock::now();
        ex.setStatus(200);
        (void)co_await ex.flush();
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&]() -> Task<void> {
              std::string in;
              Status s = co_await ex.readBodyAll(in);
              if (!s) readError = s.error().message();
              readTook = Clock::now() - start;
              readDone = true;
            },
            boost::asio::detached);
        // Writes go on until the read ends (or its time-out breaks the
        // connection); were they to move its time-out, they would run out
        // first, after half a minute.
        for (; ticks < 300 && !readDone; ++ticks) {
          if (!co_await ex.write("tick\n") || !co_await ex.flush()) break;
          co_await sleepFor(100ms);
        }
        while (!readDone) co_await sleepFor(10ms);  // the reader uses the exchange
        handlerDone = true;
      },
      options);
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b");
  const bool closed = c.closedWithin(60s);
  for (int i = 0; i < 6000 && !handlerDone; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handlerDone);
  EXPECT_TRUE(closed);
  EXPECT_EQ(readError, "i/o timeout");
  EXPECT_LT(ticks, 300);
  EXPECT_GE(readTook, 900ms);
}

// Time-outs far beyond any clock's range mean "no time-out", not "at once".
TEST_F(ServerFixture, HugeTimeOutsNeverExpire) {
  ServerOptions options;
  const std::chrono::seconds huge{10'000'000'000};
  options.readHeaderTimeout = options.readTimeout = options.writeTimeout = options.idleTimeout =
      huge;
  startServer(echoHandler(), options);
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /a abc");
  std::this_thread::sleep_for(50ms);
  c.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /b");
}

TEST_F(ServerFixture, ReadHeaderTimeoutDisconnectsSlowClients) {
  ServerOptions options;
  options.readHeaderTimeout = 1s;
  options.idleTimeout = 1h;  // nothing else closes them in the test's time
  startServer(echoHandler(), options);
  TestClient silent;
  TestClient partial;
  ASSERT_TRUE(silent.connect(port()));
  ASSERT_TRUE(partial.connect(port()));
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(partial.closedWithin(30s));
  EXPECT_GE(Clock::now() - start, 800ms);
  EXPECT_TRUE(silent.closedWithin(30s));
}

TEST_F(ServerFixture, IdleTimeoutClosesKeptAliveConnections) {
  ServerOptions options;
  options.readHeaderTimeout = 1h;  // nothing else closes it in the test's time
  options.idleTimeout = 1s;
  startServer(echoHandler(), options);
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read());
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(c.closedWithin(30s));
  EXPECT_GE(Clock::now() - start, 800ms);
}

// Later requests on a kept-alive connection are parsed from what the wait
// for them read: a head cut in two is completed by reading on, and a broken
// one is answered 400 as on a fresh connection.
TEST_F(ServerFixture, KeptAliveRequestHeadsInPiecesAndBroken) {
  startServer(echoHandler());
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read());
  c.send("GET /two HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(200ms);
  c.send("st: x\r\n\r\n");
  std::optional<Response> second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /two");
  c.send("GET /three HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n");
  std::optional<Response> third = c.read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 400);
  EXPECT_TRUE(c.closedWithin(10s));
}

// A shorter time-out of an earlier step must not cut off a later one: the
// read-header limit has passed long before the idle wait ends.
TEST_F(ServerFixture, IdleConnectionOutlivesTheReadHeaderTimeout) {
  ServerOptions options;
  options.readHeaderTimeout = 1s;
  options.idleTimeout = 3s;
  startServer(echoHandler(), options);
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read());
  EXPECT_FALSE(c.closedWithin(1600ms));
  c.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Response> second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(c.closedWithin(30s));
  EXPECT_GE(Clock::now() - start, 2500ms);
}

// Time-outs bound reads and writes, not the handler: one that takes longer
// than the read-header limit still gets its answer out.
TEST_F(ServerFixture, SlowHandlerIsNotCutOffByTheReadHeaderTimeout) {
  ServerOptions options;
  options.readHeaderTimeout = 1s;
  options.writeTimeout = 5s;
  startServer(
      [](Exchange& ex) -> Task<void> {
        co_await sleepFor(1500ms);
        ex.respond(200, "text/plain", "late");
      },
      options);
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Response> r = c.read(4s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "late");
}

TEST_F(ServerFixture, BodyLimitFailsReadsAndClosesAfterTheAnswer) {
  startServer([](Exchange& ex) -> Task<void> {
    ex.setBodyLimit(10);
    std::string body;
    Status s = co_await ex.readBodyAll(body);
    if (!s && is(s.error(), errBodyTooLarge)) {
      ex.respond(413, "text/plain", s.error().message());
    } else {
      ex.respond(200, "text/plain", body);
    }
  });
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "http: request body too large");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(2s));

  TestClient fits;
  ASSERT_TRUE(fits.connect(port()));
  fits.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhelloworld");
  r = fits.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "helloworld");
}

TEST_F(ServerFixture, ClientGoingAwayIsReportedToTheHandler) {
  std::promise<void> gone;
  startServer([&](Exchange& ex) -> Task<void> {
    ex.onClientGone([&] { gone.set_value(); });
    for (int i = 0; i < 100 && !ex.clientGone(); ++i) co_await sleepFor(20ms);
  });
  askAndLeave();
  EXPECT_EQ(gone.get_future().wait_for(2s), std::future_status::ready);
}

// A departing caller can end the handler's current wait at once; once the
// handler clears the cancellation, its next waits run as usual.
TEST_F(ServerFixture, ClientGoingAwayCanCancelTheHandlersWait) {
  struct Outcome {
    bool aborted = false;
    bool waitsAfterReset = false;
  };
  std::promise<Outcome> outcome;
  startServer([&](Exchange& ex) -> Task<void> {
    ex.onClientGone([&ex] { ex.cancelAwaited(); });
    Outcome o;
    try {
      co_await sleepFor(60s);
    } catch (const boost::system::system_error& e) {
      o.aborted = e.code() == boost::asio::error::operation_aborted;
    }
    ex.onClientGone(nullptr);
    co_await boost::asio::this_coro::reset_cancellation_state();
    try {
      co_await sleepFor(10ms);
      o.waitsAfterReset = true;
    } catch (const boost::system::system_error&) {
    }
    outcome.set_value(o);
  });
  askAndLeave();
  std::future<Outcome> result = outcome.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  const Outcome o = result.get();
  EXPECT_TRUE(o.aborted);
  EXPECT_TRUE(o.waitsAfterReset);
}

TEST_F(ServerFixture, HandlerThatOnlyAsksSeesTheClientGoingAway) {
  std::promise<bool> sawGone;
  startServer([&](Exchange& ex) -> Task<void> {
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = ex.clientGone()); ++i) co_await sleepFor(20ms);
    sawGone.set_value(gone);
  });
  askAndLeave();
  std::future<bool> result = sawGone.get_future();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(ServerFixture, ShutdownLetsActiveRequestsFinishAndRefusesNewConnections) {
  std::promise<void> entered;
  // The handler answers only once the shutdown is under way.
  std::atomic<bool> shuttingDown{false};
  startServer([&](Exchange& ex) -> Task<void> {
    entered.set_value();
    for (int i = 0; i < 3000 && !shuttingDown; ++i) co_await sleepFor(10ms);
    ex.respond(200, "text/plain", "done");
  });
  TestClient idle;
  ASSERT_TRUE(idle.connect(port()));
  TestClient busy;
  ASSERT_TRUE(busy.connect(port()));
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  // The accepted idle connection has sent nothing: it is closed only once
  // the shutdown ends, the active one is answered first.
  std::future<Status> stopped =
      std::async(std::launch::async, [&] { return server_->shutdown(Clock::now() + 30s); });
  // A refused connection shows that the shutdown has begun.
  bool refused = false;
  for (int i = 0; i < 3000 && !refused; ++i) {
    TestClient late;
    refused = !late.connect(port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  shuttingDown = true;
  std::optional<Response> r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closedWithin(10s));

  idle.close();
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  std::future<Status> served = served_.get_future();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  Status s = served.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), errServerClosed));
  EXPECT_EQ(s.error().message(), "http: Server closed");
  EXPECT_EQ(server_->connectionCount(), 0u);
}

TEST_F(ServerFixture, ShutdownClosesIdleKeptAliveConnectionsAtOnce) {
  startServer(echoHandler());
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read());
  // Without a time-out for idle connections, only closing them at once lets
  // the shutdown end before its deadline.
  EXPECT_TRUE(server_->shutdown(Clock::now() + 30s));
  EXPECT_TRUE(c.closedWithin(10s));
}

TEST_F(ServerFixture, ShutdownDeadlineClosesTheRest) {
  std::promise<void> entered;
  std::atomic<bool> handlerSawGone{false};
  startServer([&](Exchange& ex) -> Task<void> {
    entered.set_value();
    for (int i = 0; i < 1500 && !ex.clientGone(); ++i) co_await sleepFor(20ms);
    handlerSawGone = ex.clientGone();
  });
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n");  // body never sent
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  const Clock::time_point start = Clock::now();
  Status s = server_->shutdown(Clock::now() + 300ms);
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), errDeadlineExceeded));
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_TRUE(c.closedWithin(10s));
  for (int i = 0; i < 3000 && server_->connectionCount() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handlerSawGone.load());
}

TEST_F(ServerFixture, RouterRedirectsNeverReachTheHandler) {
  auto router = std::make_shared<Router>();
  std::atomic<int> calls{0};
  ASSERT_TRUE(router->handle("/b", syncHandler([&](Exchange& ex) {
                               ++calls;
                               ex.respond(200, "text/plain", "b");
                             })));
  startServer(Router::handler(router));
  TestClient c;
  ASSERT_TRUE(c.connect(port()));
  c.send("GET /a/../b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location"), "/b?x=1");
  EXPECT_EQ(r->body, "<a href=\"/b?x=1\">Moved Permanently</a>.\n\n");
  c.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(calls.load(), 0);
  c.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "b");
}

TEST(ServerListen, AddressErrors) {
  EventLoop loop(1);
  Server first(loop, ServerOptions{.address = "127.0.0.1:0"}, echoHandler());
  ASSERT_TRUE(first.listen());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
  };
  for (const Case& tc : cases) {
    Server s(loop, ServerOptions{.address = tc.address}, echoHandler());
    Status st = s.listen();
    ASSERT_FALSE(st) << tc.address;
    EXPECT_EQ(st.error().message(), tc.error);
  }
  // Bracketed IPv6 listens where the system has IPv6 loopback.
  Server v6(loop, ServerOptions{.address = "[::1]:0"}, echoHandler());
  if (Status st = v6.listen()) {
    EXPECT_EQ(v6.localAddress(), "[::1]:" + std::to_string(v6.port()));
  } else {
    EXPECT_NE(st.error().message().find("bind"), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace tessaline::net
