/*
 * Tests HttpClient end to end against TestServer, once per engine: the built-in HTTP/1 engine and
 * libcurl's, chosen by TransportSettings::builtinHttp1. Each test starts a server whose handler
 * answers one parsed request and returns whether to keep the connection. It then drives the client
 * inside run(), which spawns the coroutine on a strand and runs the io_context on two threads
 * until it ends. Afterwards, the server's recorded requests and connection count show what crossed
 * the wire. useSettings rebuilds the client, polling the loop before and after the reset.
 */
#include "client/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "base/thread_load.hpp"
#include "unit/support/test_server.hpp"

namespace tessaline::net {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::RawRequest;
using testing::response;
using testing::TestServer;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

// Stands in for ASSERT_TRUE inside coroutines, where gtest's plain return cannot compile: it
// records the failure and ends the coroutine with co_return.
#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)

// Like CO_ASSERT for a Result or Status, adding the error's message to the failure.
#define CO_ASSERT_OK(result)                                                 \
  do {                                                                       \
    if (!(result)) {                                                         \
      ADD_FAILURE() << #result << " failed: " << (result).error().message(); \
      co_return;                                                             \
    }                                                                        \
  } while (0)

// Waits on a timer of the current executor, so only this coroutine pauses while the loop keeps
// serving the client and others.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Every behaviour holds on both engines: the built-in one that plain HTTP
// takes, and libcurl's, which HTTPS takes.
class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { useSettings(TransportSettings{}); }

  // Polling before and after the reset runs what is ready while the client lives, then whatever
  // its teardown left queued, so nothing pending outlives the test's io_context use.
  void TearDown() override {
    drain();
    client_.reset();
    drain();
  }

  void useSettings(TransportSettings settings) {
    drain();
    client_.reset();
    drain();
    // Whatever settings a test passes, the engine is forced to the parameter, so a test with its
    // own settings still runs on both engines.
    settings.builtinHttp1 = GetParam();
    client_ = std::make_unique<HttpClient>(io_, std::move(settings));
  }

  void drain() {
    // restart is needed after an earlier stop or a run that ran out of work; otherwise poll would
    // return without running anything.
    io_.restart();
    io_.poll();
  }

  // Runs the coroutine on a strand of the client's io_context, itself run by
  // two threads, until it ends.
  void run(const std::function<asio::awaitable<void>()>& body) {
    io_.restart();
    std::exception_ptr failure;
    bool done = false;
    // The completion handler stops the io_context, which is what makes both run calls return; the
    // strand keeps the coroutine's steps from running on both threads at once.
    asio::co_spawn(asio::make_strand(io_), body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      io_.stop();
    });
    // The work guard stops run from returning while the coroutine waits on I/O with nothing
    // queued; only the stop in the completion handler ends it.
    auto work = asio::make_work_guard(io_);
    std::thread helper([this] { io_.run(); });
    io_.run();
    helper.join();
    // An exception from the coroutine is rethrown on the test thread so gtest reports it; done
    // still false would mean the loop stopped before the coroutine ended.
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(done);
  }

  asio::io_context io_;
  // Rebuilt by useSettings; tests reach it only from inside run's coroutine.
  std::unique_ptr<HttpClient> client_;
};

std::string engineName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Builtin" : "Curl";
}

// true selects the built-in engine and false libcurl's; engineName turns that into the instance's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, HttpClientTest, ::testing::Values(true, false), engineName);

// Behaviours of the built-in engine that libcurl does not share.
class BuiltinHttpClientTest : public HttpClientTest {};

INSTANTIATE_TEST_SUITE_P(Engines, BuiltinHttpClientTest, ::testing::Values(true), engineName);

std::vector<std::string> headerNames(const RawRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

TEST_P(HttpClientTest, GetSendsOnlyTheCallersHeadersInOrderAndReusesTheConnection) {
  // The answer mixes name casings and repeats X-B, so the client must canonicalise names yet keep
  // their order and duplicates.
  TestServer server([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, response(200, "OK",
                                 {{"X-B", "2"},
                                  {"x-a", "1"},
                                  {"X-B", "3"},
                                  {"content-TYPE", "text/plain"},
                                  {"ETAG", "\"v1\""},
                                  {"www-authenticate", "Basic"}},
                                 "hello"));
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      HttpRequest req;
      req.url = server.url("/path?q=1");
      req.headers = {{"X-Second", "b"}, {"X-First", "a"}, {"X-Empty", ""}};
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->status(), 200);
      EXPECT_EQ(resp->head().reason, "OK");
      EXPECT_EQ(resp->head().httpVersion, "1.1");
      EXPECT_EQ(resp->head().url, server.url("/path?q=1"));
      EXPECT_EQ(resp->head().proxy, "");
      // Names come back in canonical case and in the order the server sent them, with
      // Content-Length last.
      EXPECT_EQ(resp->headers(), (HeaderList{{"X-B", "2"},
                                             {"X-A", "1"},
                                             {"X-B", "3"},
                                             {"Content-Type", "text/plain"},
                                             {"Etag", "\"v1\""},
                                             {"Www-Authenticate", "Basic"},
                                             {"Content-Length", "5"}}));
      auto body = co_await resp->readAll(1024);
      CO_ASSERT_OK(body);
      EXPECT_EQ(*body, "hello");
    }
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/path?q=1");
  // Only Host and Accept-Encoding are added, ahead of the caller's headers, which keep their
  // order; an empty value is still sent.
  EXPECT_EQ(headerNames(reqs[0]), (std::vector<std::string>{"Host", "Accept-Encoding", "X-Second",
                                                            "X-First", "X-Empty"}));
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].header("X-Empty"), "");
  // A single connection for both rounds shows that the first response, once read to the end, left
  // its connection reusable.
  EXPECT_EQ(server.connections(), 1);
}

TEST_P(HttpClientTest, HostNamesAreResolvedThroughTheEventLoop) {
  TestServer server([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, response(204, "No Content", {}, ""));
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      HttpRequest req;
      // "localhost" needs a name lookup rather than a literal address, and three rounds show
      // lookups keep working on the loop.
      req.url = "http://localhost:" + std::to_string(server.port()) + "/";
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->status(), 204);
      auto body = co_await resp->readAll(10);
      CO_ASSERT_OK(body);
      EXPECT_EQ(*body, "");
    }
  });
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_P(HttpClientTest, FixedBodiesAreSentWithTheirLengthAndNoAddedHeaders) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> contentLength;
  };
  // A nullopt contentLength means no such header at all. A POST or PATCH without a body still
  // sends 0, a DELETE without one sends none, and a GET with a body sends its length.
  const std::vector<Case> cases = {
      {"POST", "a=1&b=2", "7"},
      {"POST", std::string(2 << 20, 'x'), std::to_string(2 << 20)},  // large enough for Expect
      {"PUT", "{}", "2"},
      {"PATCH", std::nullopt, "0"},
      {"POST", std::nullopt, "0"},
      {"DELETE", std::nullopt, std::nullopt},
      {"GET", "body on GET", "11"},
  };
  TestServer server([](tcp::socket& s, const RawRequest& r) {
    // The server echoes the request body, so the client's read checks it arrived intact as well.
    TestServer::send(s, response(201, "Created", {}, r.body));
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      HttpRequest req;
      req.method = c.method;
      req.url = server.url("/echo");
      req.body = c.body;
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->status(), 201) << c.method;
      auto body = co_await resp->readAll(4 << 20);
      CO_ASSERT_OK(body);
      EXPECT_EQ(*body, c.body.value_or("")) << c.method;
    }
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " case " + std::to_string(i));
    EXPECT_EQ(reqs[i].method, cases[i].method);
    EXPECT_EQ(reqs[i].body, cases[i].body.value_or(""));
    EXPECT_EQ(reqs[i].header("Content-Length"), cases[i].contentLength);
    EXPECT_FALSE(reqs[i].has("Content-Type"));
    // The 2 MiB row is large enough to invite an Expect header, yet neither it nor Content-Type
    // nor Accept may be added.
    EXPECT_FALSE(reqs[i].has("Expect"));
    EXPECT_FALSE(reqs[i].has("Accept"));
  }
}

TEST_P(HttpClientTest, CallerSetAcceptExpectAndContentTypeAreSentAsGiven) {
  TestServer server([](tcp::socket& s, const RawRequest& r) {
    // The server honours 100-continue by sending the interim answer first; the client must pass
    // over it and return the 200.
    if (r.header("Expect") == "100-continue") TestServer::send(s, "HTTP/1.1 100 Continue\r\n\r\n");
    TestServer::send(s, response(200, "OK", {}, r.body));
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/");
    req.headers = {
        {"Accept", "application/json"}, {"Content-Type", "text/plain"}, {"Expect", "100-continue"}};
    req.body = "payload";
    auto resp = co_await client_->send(req);
    CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(*(co_await resp->readAll(100)), "payload");
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].header("Expect"), "100-continue");
}

TEST_P(HttpClientTest, InvalidRequestsFailBeforeAnythingIsSent) {
  run([&]() -> asio::awaitable<void> {
    struct Case {
      HttpRequest req;
      std::string error;
    };
    // Each case must fail validation before connecting, so port 1 never needs a listener and the
    // ftp host is never contacted.
    std::vector<Case> cases(4);
    cases[0].req.url = "http://127.0.0.1:1/";
    // A CR LF inside a value would start an injected header line; the value is refused and the
    // message names its field.
    cases[0].req.headers = {{"X-Bad", "a\r\nInjected: yes"}};
    cases[0].error = "invalid header field value for \"X-Bad\"";
    cases[1].req.url = "http://127.0.0.1:1/";
    cases[1].req.headers = {{"Bad Name", "x"}};
    cases[1].error = "invalid header field name \"Bad Name\"";
    cases[2].req.url = "ftp://127.0.0.1/";
    cases[2].error = "unsupported protocol scheme \"ftp\"";
    cases[3].req.url = "http://127.0.0.1:1/";
    cases[3].req.method = "GE T";
    cases[3].error = "invalid method \"GE T\"";
    for (auto& c : cases) {
      auto resp = co_await client_->send(c.req);
      CO_ASSERT(!resp);
      EXPECT_EQ(resp.error().message(), c.error);
    }
  });
}

TEST_P(HttpClientTest, LargeBodyStreamsAfterTheHeadWithBoundedBuffering) {
  // 50 MiB in 64 KiB blocks is far more than any socket buffer, so the client's bounded buffering
  // shows.
  constexpr std::size_t kTotal = 50u << 20;
  constexpr std::size_t kBlock = 64u << 10;
  std::atomic<bool> headSeen{false};
  std::atomic<std::size_t> written{0};
  std::atomic<bool> bodyStartedEarly{false};
  TestServer server([&](tcp::socket& s, const RawRequest&) {
    TestServer::send(s,
                     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    // The server waits up to 5 s for the client to have its head before writing any body; if that
    // never comes, bodyStartedEarly records that the head depended on body data.
    for (int i = 0; i < 5000 && !headSeen; ++i) std::this_thread::sleep_for(1ms);
    if (!headSeen) bodyStartedEarly = true;
    std::string block(kBlock, '\0');
    for (std::size_t off = 0; off < kTotal; off += kBlock) {
      // Each byte is its offset modulo 251, a period that does not divide the block size, so a
      // lost, repeated or reordered block breaks the pattern.
      for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((off + i) % 251);
      boost::system::error_code ec;
      asio::write(s, asio::buffer(block), ec);
      if (ec) return false;
      written += kBlock;
    }
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.url = server.url("/big");
    auto resp = co_await client_->send(req);
    CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->status(), 200);
    // Nothing written yet shows send returned on the head alone, without waiting for any body.
    EXPECT_EQ(written.load(), 0u);
    headSeen = true;
    std::size_t received = 0;
    std::size_t largestChunk = 0;
    bool stalled = false;
    bool intact = true;
    for (;;) {
      auto chunk = co_await resp->read();
      CO_ASSERT_OK(chunk);
      if (chunk->empty()) break;
      for (std::size_t i = 0; i < chunk->size() && intact; ++i) {
        intact = static_cast<unsigned char>((*chunk)[i]) == (received + i) % 251;
      }
      received += chunk->size();
      largestChunk = std::max(largestChunk, chunk->size());
      if (!stalled && received >= (1u << 20)) {
        // A slow reader: the server must be held back, not the body buffered.
        stalled = true;
        co_await sleepFor(300ms);
        // After a 300 ms stall at 1 MiB, the server may be ahead only by what socket buffers and
        // the client's bounded buffer hold; 24 MiB is about half of what it would otherwise have
        // sent.
        EXPECT_LT(written.load() - received, 24u << 20);
      }
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(received, kTotal);
    // No single read may hand out more than 256 KiB, however much has arrived.
    EXPECT_LE(largestChunk, 256u << 10);
  });
  EXPECT_FALSE(bodyStartedEarly);
}

constexpr int kChunks = 100;
constexpr std::size_t kChunkSize = 10000;

TEST_P(HttpClientTest, StreamedRequestBodyIsPushedInChunks) {
  TestServer server([](tcp::socket& s, const RawRequest& r) {
    TestServer::send(s, response(200, "OK", {}, std::to_string(r.body.size())));
    return true;
  });
  for (bool knownLength : {false, true}) {
    SCOPED_TRACE(knownLength ? "with length" : "chunked");
    run([&]() -> asio::awaitable<void> {
      // The producer and send run together under &&, since send can only finish once the stream is
      // finished.
      RequestBodyStream stream;
      HttpRequest req;
      req.method = "PUT";
      req.url = server.url("/upload");
      req.bodyStream = stream;
      // With bodyLength set the request carries Content-Length; without it the body goes chunked,
      // as the checks after the loop expect.
      if (knownLength) req.bodyLength = kChunks * kChunkSize;
      // The captured copy and req.bodyStream must reach the same stream, or finish here could
      // never end the request being sent.
      auto produce = [stream]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kChunks; ++i) {
          // Each chunk is one letter cycling through the alphabet, so the server side checks chunk
          // order by each chunk's first byte.
          auto st = co_await stream.write(std::string(kChunkSize, static_cast<char>('a' + i % 26)));
          CO_ASSERT_OK(st);
        }
        stream.finish();
      };
      // && runs both coroutines concurrently and yields send's result; the producer's void adds
      // nothing to it.
      auto resp = co_await (produce() && client_->send(req));
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->status(), 200);
      EXPECT_EQ(*(co_await resp->readAll(100)), std::to_string(kChunks * kChunkSize));
      // The request is over: later writes are refused.
      auto late = co_await stream.write("late");
      EXPECT_TRUE(!late && is(late.error(), errRequestBodyClosed));
    });
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const RawRequest& r : reqs) {
    ASSERT_EQ(r.body.size(), kChunks * kChunkSize);
    for (int i = 0; i < kChunks; ++i) {
      ASSERT_EQ(r.body[i * kChunkSize], static_cast<char>('a' + i % 26)) << i;
    }
    EXPECT_FALSE(r.has("Expect"));
    EXPECT_FALSE(r.has("Content-Type"));
  }
  EXPECT_EQ(reqs[0].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[1].header("Content-Length"), std::to_string(kChunks * kChunkSize));
}

TEST_P(HttpClientTest, AbandonedRequestBodyFailsTheRequestWithItsReason) {
  TestServer server([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, response(200, "OK", {}, ""));
    return true;
  });
  // fail() carries this Error into the request's failure, where is() must still find it through
  // the chain.
  const Error reason("client went away");
  run([&]() -> asio::awaitable<void> {
    RequestBodyStream stream;
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/upload");
    req.bodyStream = stream;
    auto produce = [stream, reason]() mutable -> asio::awaitable<void> {
      co_await stream.write("partial");
      // Failing after a partial write must end the request with this reason rather than send a
      // truncated body.
      stream.fail(reason);
    };
    auto resp = co_await (produce() && client_->send(req));
    CO_ASSERT(!resp);
    EXPECT_TRUE(is(resp.error(), reason)) << resp.error().message();
  });
}

// An upstream may answer without reading the body (a refusal, say): the
// answer is the response, not a failed upload.
// (curl reports the failed send instead when the server closes at once.)
TEST_P(BuiltinHttpClientTest, AnAnswerBeforeTheBodyIsTheResponse) {
  // The refusal is the server's fixed answer, and the handler returning false closes the
  // connection rather than serve more.
  TestServer refusing(
      [](tcp::socket&, const RawRequest&) { return false; },
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!");
  run([&]() -> asio::awaitable<void> {
    RequestBodyStream stream;
    HttpRequest req;
    req.method = "POST";
    req.url = refusing.url("/upload");
    req.bodyStream = stream;
    auto produce = [stream]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < 400; ++i) {
        // A failed write means the request has already ended, so the producer stops instead of
        // pushing 25 MiB into nothing.
        if (!co_await stream.write(std::string(64 << 10, 'x'))) co_return;
      }
      stream.finish();
    };
    auto resp = co_await (produce() && client_->send(req));
    CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->status(), 413);
    auto body = co_await resp->readAll(100);
    CO_ASSERT_OK(body);
    EXPECT_EQ(*body, "too big!");
  });
}

// A kept-alive connection that the server closed while it sat idle is not
// used for the next request, whatever its method.
TEST_P(HttpClientTest, ABodyCutShortFailsTheReadInsteadOfEndingIt) {
  // The head promises 100000 bytes but only 70000 arrive before the close.
  TestServer server([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s,
                     "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'x'));
    return false;
  });
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.url = server.url("/");
    auto resp = co_await client_->send(req);
    CO_ASSERT_OK(resp);
    std::size_t received = 0;
    for (;;) {
      auto chunk = co_await resp->read();
      if (!chunk) {
        // Both engines must report the truncation as a failed read with this wording, after
        // handing out the 70000 bytes that did arrive.
        EXPECT_NE(chunk.error().message().find("transfer closed with"), std::string::npos)
            << chunk.error().message();
        break;
      }
      CO_ASSERT(!chunk->empty());  // the body must not end as if whole
      received += chunk->size();
    }
    EXPECT_EQ(received, 70000u);
  });
}

TEST_P(HttpClientTest, ConnectionsClosedWhileIdleAreNotReused) {
  TestServer server([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, response(200, "OK", {}, "fine"));
    // The pause lets the answer reach the client before the close, so the connection goes back to
    // the pool and is found closed later.
    std::this_thread::sleep_for(20ms);
    return false;  // closes after answering, though the answer kept it alive
  });
  run([&]() -> asio::awaitable<void> {
    for (const char* method : {"GET", "POST", "GET"}) {
      HttpRequest req;
      req.method = method;
      req.url = server.url("/");
      if (std::string_view(method) == "POST") req.body = "payload";
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      auto body = co_await resp->readAll(100);
      CO_ASSERT_OK(body);
      EXPECT_EQ(*body, "fine");
      // Sleeping after each read lets the server's close land while the connection sits idle.
      co_await sleepFor(100ms);
    }
  });
  // Three connections for three requests: no closed connection was reused, and no request failed
  // on one.
  EXPECT_EQ(server.connections(), 3);
}

// Waits until the peer has acknowledged everything sent on `s`; false when
// the socket fails or the wait outlasts `limit`, which only stops a hang.
bool acknowledged(tcp::socket& s, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // TCP_INFO is Linux's per-socket report; tcpi_unacked counts segments sent but not yet
    // acknowledged by the peer.
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    if (info.tcpi_unacked == 0) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// An upstream held back by the receive window (here: one that sends the
// rest of each answer only once its first piece is acknowledged) gets that
// acknowledgement and is read to the end, answer after answer on one
// connection. How soon the acknowledgement comes (at once, rather than on
// the kernel's delayed-ack timer) is bench/body_ack_bench's to measure.
// (libcurl reads the body its own way.)
TEST_P(BuiltinHttpClientTest, TheFirstPieceOfABodyIsAcknowledgedOnceRead) {
  constexpr int kAnswers = 8;
  const std::string piece(2000, 'p');
  const std::string rest(6000, 'r');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    std::atomic<int> unacknowledged = 0;
    TestServer server([&](tcp::socket& s, const RawRequest&) {
      if (chunked) {
        // The chunk-size lines are the pieces' lengths in hex, matching the 2000-byte piece and
        // the 6000-byte rest.
        TestServer::send(
            s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + piece + "\r\n");
      } else {
        TestServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n" + piece);
      }
      // The rest is sent only once the first piece is acknowledged; the 30 s limit turns a missing
      // acknowledgement into a counted failure instead of a hang.
      if (!acknowledged(s, 30s)) {
        ++unacknowledged;
        return false;
      }
      TestServer::send(s, chunked ? "1770\r\n" + rest + "\r\n0\r\n\r\n" : rest);
      return true;
    });
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kAnswers; ++i) {
        HttpRequest req;
        req.url = server.url("/");
        auto resp = co_await client_->send(req);
        CO_ASSERT_OK(resp);
        auto body = co_await resp->readAll(1 << 20);
        CO_ASSERT_OK(body);
        EXPECT_EQ(*body, piece + rest);
      }
    });
    EXPECT_EQ(unacknowledged.load(), 0);
    EXPECT_EQ(server.connections(), 1);
  }
}

// On a busy loop the answer is read a round later, and what has arrived by
// then is taken without waiting for the loop; nothing else changes, whether
// the answer comes at once, late, in two pieces, malformed, or the
// connection closes instead.
TEST_P(HttpClientTest, ABusyLoopReadsTheSameAnswers) {
  std::atomic<int> served = 0;
  TestServer server([&](tcp::socket& s, const RawRequest& r) {
    ++served;
    // Sleeping inside the handler delays the whole answer for /late.
    if (r.target == "/late") std::this_thread::sleep_for(50ms);
    if (r.target == "/closed") return false;
    if (r.target == "/split") {
      // The head is split in the middle of a header name, so the client must join two reads before
      // it can find X-Target.
      TestServer::send(s, "HTTP/1.1 200 OK\r\nX-Tar");
      std::this_thread::sleep_for(50ms);
      TestServer::send(s, "get: /split\r\nContent-Length: 14\r\n\r\nbody of /split");
      return true;
    }
    if (r.target == "/malformed") {
      // A header line without a colon makes the head malformed; the close that follows must not
      // turn it into a success.
      TestServer::send(s, "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n");
      return false;
    }
    TestServer::send(s, response(200, "OK", {{"X-Target", r.target}}, "body of " + r.target));
    return true;
  });
  // Requests held in progress on each of the loop's two threads make both
  // busy, wherever the coroutine goes on; both threads meet to take them and
  // to let them go.
  static thread_local std::vector<std::unique_ptr<ThreadLoad::Request>> held;
  auto onBothThreads = [this](auto step) {
    // Shared, so that the latch outlives the last thread to leave it.
    auto both = std::make_shared<std::latch>(2);
    auto meet = [&step, both] {
      step();
      both->arrive_and_wait();
    };
    // This thread blocks on the latch inside meet, so only the loop's other thread can run the
    // posted copy; step thus runs once on each thread, and the reference to step stays alive until
    // both have arrived.
    asio::post(io_, meet);
    meet();
  };
  run([&]() -> asio::awaitable<void> {
    onBothThreads([] {
      // held is thread_local, so each thread fills its own list until ThreadLoad counts that
      // thread as busy.
      while (held.size() < ThreadLoad::kBusyFrom) {
        held.push_back(std::make_unique<ThreadLoad::Request>());
      }
    });
    struct Release {
      decltype(onBothThreads)& on;
      // Release lets the held requests go on both threads however the coroutine leaves,
      // CO_ASSERT's co_return included.
      ~Release() {
        on([] { std::vector<std::unique_ptr<ThreadLoad::Request>>().swap(held); });
      }
    } release{onBothThreads};
    // Without a busy loop the test would only repeat the ordinary path.
    CO_ASSERT(ThreadLoad::busy());
    for (const char* target : {"/now", "/late", "/split", "/now"}) {
      HttpRequest req;
      req.url = server.url(target);
      if (std::string_view(target) == "/split") {
        // The loop's next rounds stall, so that the answer's first piece
        // has arrived when the client reads it and the rest has not.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            []() -> asio::awaitable<void> {
              // Each round sleeps on a loop thread before reposting itself, holding the loop so
              // the split answer's first piece is waiting when the client reads it.
              for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(10ms);
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              }
            },
            asio::detached);
      }
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      EXPECT_EQ(findHeader(resp->headers(), "X-Target"), target);
      auto body = co_await resp->readAll(100);
      CO_ASSERT_OK(body);
      EXPECT_EQ(*body, std::string("body of ") + target);
    }
    // All four answers, the late and the split one included, came on one kept-alive connection.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(served, 4);
    // A malformed head and a close without an answer must fail the request on a busy loop too.
    for (const char* target : {"/malformed", "/closed"}) {
      HttpRequest req;
      req.url = server.url(target);
      auto resp = co_await client_->send(req);
      EXPECT_FALSE(resp) << target;
    }
  });
}

// The connection goes back out at once, unchecked; the request that finds it
// closed is sent again on a fresh one.
TEST_P(HttpClientTest, AConnectionClosedRightAfterItsAnswerCostsTheNextGetNothing) {
  TestServer server([](tcp::socket& s, const RawRequest&) {
    // The server closes after every answer, though the answer does not say so. Each later GET
    // therefore takes a closed connection and must be resent on a fresh one without failing.
    TestServer::send(s, response(200, "OK", {}, "fine"));
    return false;
  });
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      HttpRequest req;
      req.url = server.url("/");
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      auto body = co_await resp->readAll(100);
      CO_ASSERT_OK(body);
      EXPECT_EQ(*body, "fine");
    }
  });
  // Three connections, one per answer, with every request succeeding.
  EXPECT_EQ(server.connections(), 3);
}

TEST_P(HttpClientTest, OverallTimeLimitCoversTheHeadAndTheBody) {
  TestServer slowHead([](tcp::socket& s, const RawRequest&) {
    // Never answers; it only waits for the client to drop the connection.
    TestServer::waitForClose(s);
    return false;
  });
  TestServer slowBody([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    TestServer::waitForClose(s);
    return false;
  });
  run([&]() -> asio::awaitable<void> {
    auto started = std::chrono::steady_clock::now();
    HttpRequest req;
    req.url = slowHead.url("/");
    // The deadline spans the whole exchange; here the head never comes, so send fails with a
    // timeout after 300 ms.
    req.deadline = started + 300ms;
    auto resp = co_await client_->send(req);
    CO_ASSERT(!resp);
    EXPECT_TRUE(isTimeout(resp.error())) << resp.error().message();

    // Long enough for the head, which comes at once, on a loaded machine.
    req.url = slowBody.url("/");
    req.deadline = std::chrono::steady_clock::now() + 2s;
    auto headOnly = co_await client_->send(req);
    CO_ASSERT_OK(headOnly);
    auto body = co_await headOnly->readAll(1000);
    CO_ASSERT(!body);
    // The same deadline keeps running after send has returned, so the body read fails with a
    // timeout once it passes.
    EXPECT_TRUE(isTimeout(body.error())) << body.error().message();

    // A deadline already past fails with a timeout without waiting for any server.
    req.deadline = std::chrono::steady_clock::now() - 1ms;
    auto late = co_await client_->send(req);
    CO_ASSERT(!late);
    EXPECT_TRUE(isTimeout(late.error()));
  });
}

TEST_P(HttpClientTest, CancellingAnAwaitedOperationAbortsTheRequest) {
  std::atomic<int> closed{0};
  TestServer stallHead([&](tcp::socket& s, const RawRequest&) {
    TestServer::waitForClose(s);
    ++closed;
    return false;
  });
  TestServer stallBody([&](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    TestServer::waitForClose(s);
    ++closed;
    return false;
  });
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpRequest req;
    req.url = stallHead.url("/");
    asio::steady_timer timer(ex, 100ms);
    // || cancels the branch that loses; index 1 means the timer won and the send was cancelled.
    auto first = co_await (client_->send(req) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);

    req.url = stallBody.url("/");
    auto resp = co_await client_->send(req);
    CO_ASSERT_OK(resp);
    timer.expires_after(100ms);
    auto second = co_await (resp->read() || timer.async_wait(asio::use_awaitable));
    // The first chunk may already be there; the next read is the one that waits.
    if (second.index() == 0) {
      timer.expires_after(100ms);
      second = co_await (resp->read() || timer.async_wait(asio::use_awaitable));
    }
    EXPECT_EQ(second.index(), 1u);
    // After its read was cancelled the response is dead: later reads fail with errClientCancelled.
    auto after = co_await resp->read();
    CO_ASSERT(!after);
    EXPECT_TRUE(is(after.error(), errClientCancelled)) << after.error().message();
    // The closes are seen on the server's threads, so up to 2 s is allowed for both to be counted.
    for (int i = 0; i < 200 && closed < 2; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(closed.load(), 2);  // both connections were dropped by the client
  });
}

// A loop that goes away with requests in flight, waiting for a head, for a
// body chunk, or with the answer already dropped, takes them along: their
// connections close and nothing is left holding the client.
TEST_P(HttpClientTest, RequestsInFlightEndWithTheirEventLoop) {
  enum class Stage { WaitingForHead, WaitingForBody, AnswerDropped };
  // Each stage leaves the request suspended at a different point when the loop and client are
  // destroyed.
  for (Stage stage : {Stage::WaitingForHead, Stage::WaitingForBody, Stage::AnswerDropped}) {
    SCOPED_TRACE(static_cast<int>(stage));
    std::atomic<int> closed{0};
    TestServer server([&](tcp::socket& s, const RawRequest&) {
      if (stage != Stage::WaitingForHead) {
        TestServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
      }
      TestServer::waitForClose(s);
      ++closed;
      return false;
    });
    {
      // A private io_context and client, so the test can stop and destroy them with the request
      // still suspended.
      asio::io_context io;
      TransportSettings settings;
      settings.builtinHttp1 = GetParam();
      auto client = std::make_unique<HttpClient>(io, std::move(settings));
      std::atomic<bool> reached{false};
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            HttpRequest req;
            req.url = server.url("/");
            // For this stage the flag is set before send, so the loop is stopped while the request
            // still waits in send for its head.
            if (stage == Stage::WaitingForHead) reached = true;
            auto resp = co_await client->send(req);
            if (!resp) co_return;
            (void)co_await resp->read();
            if (stage == Stage::AnswerDropped) {
              reached = true;
              co_return;  // dropping the answer cancels it on a later turn
            }
            reached = true;
            (void)co_await resp->read();
          },
          asio::detached);
      while (!reached || server.connections() == 0) io.run_for(10ms);
      // The extra 20 ms lets the step after the flag start, such as the second read, before the
      // loop stops.
      io.run_for(20ms);
      io.stop();
      // Destroying the client while the coroutine is suspended on the stopped loop must still
      // close the connection, which the handler counts.
      client.reset();
    }
    for (int i = 0; i < 300 && closed == 0; ++i) std::this_thread::sleep_for(10ms);
    // Exactly one close, that of the request's single connection.
    EXPECT_EQ(closed.load(), 1);
  }
}

TEST_P(HttpClientTest, GzipIsAskedForAndDecodedUnlessTheCallerChoseAnEncoding) {
  // A fixed gzip body whose decoded form the test expects to equal plain.
  static const std::string kGzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x51\x54\xc8\x18\x95\x18\x95\x18\x95\x18\x2e"
      "\x12\x00\x3e\x06\xfc\x1e\xe8\x03\x00\x00",
      54);
  std::string plain;
  for (int i = 0; i < 40; ++i) plain += "hello, compressed world! ";
  TestServer server([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s,
                     response(200, "OK", {{"Content-Encoding", "gzip"}, {"X-Kept", "1"}}, kGzip));
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.url = server.url("/");
    auto decoded = co_await client_->send(req);
    CO_ASSERT_OK(decoded);
    // When the client asked for gzip itself, it decodes the body and drops Content-Encoding and
    // Content-Length, which describe the coded bytes.
    EXPECT_EQ(decoded->headers(), (HeaderList{{"X-Kept", "1"}}));
    EXPECT_EQ(*(co_await decoded->readAll(10000)), plain);

    // A caller who sets Accept-Encoding gets the coded body with its headers untouched.
    req.headers = {{"Accept-Encoding", "gzip"}};
    auto raw = co_await client_->send(req);
    CO_ASSERT_OK(raw);
    EXPECT_EQ(findHeader(raw->headers(), "content-encoding"), "gzip");
    EXPECT_EQ(findHeader(raw->headers(), "Content-Length"), "54");
    EXPECT_EQ(*(co_await raw->readAll(10000)), kGzip);
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].header("Accept-Encoding"), "gzip");
}

// A compressed answer is whole only when its coded stream ends: framing that
// ends cleanly around half a stream is a failed read, never a short body.
TEST_P(HttpClientTest, ACompressedBodyCutShortFailsItsRead) {
  static const std::string kGzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x51\x54\xc8\x18\x95\x18\x95\x18\x95\x18\x2e"
      "\x12\x00\x3e\x06\xfc\x1e\xe8\x03\x00\x00",
      54);
  struct Case {
    std::string path;
    std::string answer;
    bool whole;
  };
  // The cases are half the stream, all but its 8-byte trailer, and half again under chunked
  // framing; each framing ends cleanly while the gzip stream does not.
  const std::string half = kGzip.substr(0, 27);
  const std::vector<Case> cases = {
      {"/half", response(200, "OK", {{"Content-Encoding", "gzip"}}, half), false},
      {"/no-trailer", response(200, "OK", {{"Content-Encoding", "gzip"}}, kGzip.substr(0, 46)),
       false},
      {"/half-chunked",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", half.size()) + half + "\r\n0\r\n\r\n",
       false},
      {"/empty", response(200, "OK", {{"Content-Encoding", "gzip"}}, ""), true},
      {"/whole", response(200, "OK", {{"Content-Encoding", "gzip"}}, kGzip), true},
  };
  TestServer server([&](tcp::socket& s, const RawRequest& r) {
    for (const Case& c : cases) {
      if (r.target == c.path) TestServer::send(s, c.answer);
    }
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      HttpRequest req;
      req.url = server.url(c.path);
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      auto body = co_await resp->readAll(100000);
      // An empty body with Content-Encoding gzip counts as whole, since there is no stream to cut
      // short.
      EXPECT_EQ(body.has_value(), c.whole) << c.path;
      if (!body) {
        EXPECT_TRUE(is(body.error(), errResponseDecoding)) << c.path << body.error().message();
      }
    }
  });
}

// Nothing here asks for an upgrade: a 101 is a failed request, and the
// switched connection never serves another.
TEST_P(HttpClientTest, AnUnaskedProtocolSwitchFailsAndItsConnectionIsDropped) {
  TestServer server([](tcp::socket& s, const RawRequest& r) {
    if (r.target == "/switch") {
      TestServer::send(s,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
                       "Connection: Upgrade\r\n\r\nother protocol");
      return true;
    }
    // Other targets are echoed, so /next's body shows it was answered on its own.
    TestServer::send(s, response(200, "OK", {}, std::string(r.target)));
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.url = server.url("/switch");
    auto switched = co_await client_->send(req);
    EXPECT_FALSE(switched);
    if (!switched) {
      EXPECT_TRUE(is(switched.error(), errUnexpectedSwitch));
    }
    req.url = server.url("/next");
    auto next = co_await client_->send(req);
    CO_ASSERT_OK(next);
    EXPECT_EQ(next->status(), 200);
    EXPECT_EQ(*(co_await next->readAll(100)), "/next");
  });
  // Two connections: the switched one was closed rather than reused for /next.
  EXPECT_EQ(server.connections(), 2);
}

// Reading a body through tryReadInto where it can and readInto where it
// must gives the same chunks as reading alone, failures included; on the
// built-in engine a small answer that came whole is read without waiting.
TEST_P(HttpClientTest, BodiesAlreadyReceivedAreReadWithoutWaiting) {
  struct Case {
    std::string name;
    std::string answer;
    std::string body;     // what the reads give together
    std::string failure;  // part of the read's error, when it fails
  };
  // 200000 bytes is more than one read's chunk, so this body takes several reads.
  const std::string big(200000, 'b');
  const std::vector<Case> cases = {
      {"length", response(200, "OK", {}, "hello"), "hello", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde", ""},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY\r\n", "abc",
       "Recv failure"},
      {"larger than a chunk", response(200, "OK", {}, big), big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](tcp::socket& s, const RawRequest&) {
      TestServer::send(s, c.answer);
      return true;
    });
    run([&]() -> asio::awaitable<void> {
      HttpRequest req;
      req.url = server.url("/");
      auto resp = co_await client_->send(req);
      CO_ASSERT_OK(resp);
      std::string body, chunk;
      std::optional<Error> failed;
      for (int read = 0;; ++read) {
        // tryReadInto returns nullopt when it would have to wait, and a Status otherwise; the loop
        // then falls back to the awaited readInto.
        std::optional<Status> got = resp->tryReadInto(chunk);
        // On the built-in engine a small answer has arrived together with its head, so the first
        // try must succeed without waiting.
        const bool cameWhole = GetParam() && read == 0 && c.answer.size() < 1000;
        if (cameWhole) {
          EXPECT_TRUE(got.has_value());
        }
        if (!got) got = co_await resp->readInto(chunk);
        if (!*got) {
          failed = got->error();
          break;
        }
        if (chunk.empty()) break;
        body += chunk;
      }
      // Only the built-in engine is held to the "Recv failure" wording; libcurl's only has to
      // fail.
      if (c.failure.empty()) {
        if (failed) ADD_FAILURE() << failed->message();
      } else if (GetParam()) {
        CO_ASSERT(failed.has_value());
        EXPECT_NE(failed->message().find(c.failure), std::string::npos) << failed->message();
      } else {
        EXPECT_TRUE(failed.has_value());
      }
      EXPECT_EQ(body.size(), c.body.size());
      // EXPECT_TRUE keeps a mismatch from printing 200000-byte strings; the size check above
      // already shows how far apart they are.
      EXPECT_TRUE(body == c.body);
    });
  }
}

// The hint that more of the body is there to read promises only what has
// arrived: a reader that holds back what it has on its word must not hold it
// through the upstream's pause.
TEST_P(HttpClientTest, MoreAtHandOnlyWhileBytesWait) {
  std::atomic<bool> sendRest{false};
  TestServer server([&](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    // The server holds back "world" for up to 5 s, until the client has checked moreAtHand.
    for (int i = 0; i < 5000 && !sendRest; ++i) std::this_thread::sleep_for(1ms);
    TestServer::send(s, "world");
    return true;
  });
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.url = server.url("/");
    auto resp = co_await client_->send(req);
    CO_ASSERT_OK(resp);
    std::string body, chunk;
    for (;;) {
      // Takes what is already at hand without waiting; nullopt means nothing more has arrived yet.
      std::optional<Status> got = resp->tryReadInto(chunk);
      if (!got) break;
      CO_ASSERT(*got);
      if (chunk.empty()) break;
      body += chunk;
    }
    // If the head came without "hello", one awaited read fetches it.
    if (body.empty()) {
      auto first = co_await resp->readInto(chunk);
      CO_ASSERT(first);
      body += chunk;
    }
    EXPECT_EQ(body, "hello");
    // With "world" not yet sent, moreAtHand must not promise more.
    EXPECT_FALSE(resp->moreAtHand());
    sendRest = true;
    // Time for "world" to arrive before the engines are asked again.
    co_await sleepFor(100ms);
    // The built-in engine sees the bytes waiting; libcurl's never says.
    EXPECT_EQ(resp->moreAtHand(), GetParam());
    auto rest = co_await resp->readAll(100);
    CO_ASSERT_OK(rest);
    EXPECT_EQ(*rest, "world");
    EXPECT_FALSE(resp->moreAtHand());
  });
}

TEST_P(HttpClientTest, TransportFailuresAreDistinguishable) {
  // A port bound but not listening refuses connections, and stays taken for
  // the whole test: a port closed again could go to a parallel test's server.
  asio::io_context holderIo;
  // Bound without listening, the port refuses connections.
  tcp::socket holder(holderIo);
  holder.open(tcp::v4());
  holder.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t closedPort = holder.local_endpoint().port();
  // This server answers in plain text, so an https handshake against it fails as a TLS error
  // rather than a refused connection.
  TestServer plainText([](tcp::socket&, const RawRequest&) { return false; },
                       "HTTP/1.1 400 Bad Request\r\n\r\n");
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    auto refused = co_await client_->send(req);
    CO_ASSERT(!refused);
    EXPECT_TRUE(is(refused.error(), errConnectionRefused)) << refused.error().message();
    EXPECT_FALSE(isTimeout(refused.error()));

    req.url = "https://127.0.0.1:" + std::to_string(plainText.port()) + "/";
    auto tls = co_await client_->send(req);
    CO_ASSERT(!tls);
    EXPECT_TRUE(is(tls.error(), errTLSFailure)) << tls.error().message();
  });
}

TEST_P(HttpClientTest, DialGuardRefusalIsReportedWithTheGuardsError) {
  TestServer server([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, response(200, "OK", {}, ""));
    return true;
  });
  const Error notAllowed("destination address not allowed");
  std::vector<DialTarget> seen;
  TransportSettings settings;
  // The guard records each target and refuses it; wrap prefixes "guard: ", and the client then
  // prefixes the dial address, giving the message checked below.
  settings.dialGuard = [&](const DialTarget& t) -> Status {
    seen.push_back(t);
    return fail(wrap("guard", notAllowed));
  };
  useSettings(std::move(settings));
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    req.url = server.url("/");
    auto resp = co_await client_->send(req);
    CO_ASSERT(!resp);
    EXPECT_TRUE(is(resp.error(), errDialBlocked));
    EXPECT_TRUE(is(resp.error(), notAllowed));
    EXPECT_EQ(resp.error().message(), "dial 127.0.0.1:" + std::to_string(server.port()) +
                                          ": guard: destination address not allowed");
  });
  ASSERT_EQ(seen.size(), 1u);
  // The guard sees the resolved address and port rather than the URL, with toProxy false for a
  // direct target.
  EXPECT_EQ(seen[0].address, "127.0.0.1");
  EXPECT_EQ(seen[0].port, server.port());
  EXPECT_FALSE(seen[0].toProxy);
  // The guard is consulted before connecting, so the server never saw a connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST_P(HttpClientTest, RequestsGoThroughTheChosenProxy) {
  TestServer proxy([](tcp::socket& s, const RawRequest& r) {
    if (r.method == "CONNECT") {
      // A CONNECT is refused, so the https request fails at the tunnel step after its request line
      // was recorded.
      TestServer::send(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    TestServer::send(s, response(200, "OK", {}, "via proxy"));
    return true;
  });
  std::vector<DialTarget> seen;
  TransportSettings settings;
  // Both schemes go to the one test server acting as proxy, and an empty noProxy excludes no host.
  settings.proxies = ProxySelector(
      ProxyEnvironment{.httpProxy = proxy.url(""), .httpsProxy = proxy.url(""), .noProxy = ""});
  settings.dialGuard = [&](const DialTarget& t) -> Status {
    seen.push_back(t);
    return {};
  };
  useSettings(std::move(settings));
  run([&]() -> asio::awaitable<void> {
    HttpRequest req;
    // The .localhost name resolves to both loopback addresses, which the guard is shown, while the
    // request goes to the proxy with the absolute URL as its target.
    req.url = "http://relay-target.localhost/path";
    req.headers = {{"Authorization", "Bearer secret"}};
    auto resp = co_await client_->send(req);
    CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->head().proxy, proxy.url(""));
    EXPECT_EQ(*(co_await resp->readAll(100)), "via proxy");

    req.url = "https://relay-target.localhost/secure";
    auto tunnel = co_await client_->send(req);
    CO_ASSERT(!tunnel);
    EXPECT_FALSE(isTimeout(tunnel.error()));
  });
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "http://relay-target.localhost/path");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(reqs[1].method, "CONNECT");
  EXPECT_EQ(reqs[1].target, "relay-target.localhost:443");
  EXPECT_FALSE(reqs[1].has("Authorization"));  // the target's credentials stay in the tunnel
  // The guard hears of the target's own addresses before each request, and
  // of the proxy when it is dialed.
  std::vector<std::pair<std::string, std::uint16_t>> targets;
  bool dialedProxy = false;
  for (const DialTarget& t : seen) {
    if (t.toProxy) {
      EXPECT_EQ(t.port, proxy.port());
      dialedProxy = true;
    } else {
      targets.emplace_back(t.address, t.port);
    }
  }
  EXPECT_TRUE(dialedProxy);
  // Both loopback addresses are checked for each request, on port 80 for http and 443 for https.
  EXPECT_EQ(targets, (std::vector<std::pair<std::string, std::uint16_t>>{
                         {"127.0.0.1", 80}, {"::1", 80}, {"127.0.0.1", 443}, {"::1", 443}}));
}

TEST_P(HttpClientTest, AProxiedTargetTheGuardRefusesIsNeverSent) {
  TestServer proxy([](tcp::socket& s, const RawRequest&) {
    TestServer::send(s, response(200, "OK", {}, "via proxy"));
    return true;
  });
  TransportSettings settings;
  settings.proxies = ProxySelector(
      ProxyEnvironment{.httpProxy = proxy.url(""), .httpsProxy = proxy.url(""), .noProxy = ""});
  const Error notAllowed("destination address not allowed");
  settings.dialGuard = [&](const DialTarget& t) -> Status {
    // Refusing only the target's IPv6 loopback address fails the whole request, whichever scheme
    // and whatever the other address.
    if (!t.toProxy && t.address == "::1") return fail(notAllowed);
    return {};
  };
  useSettings(std::move(settings));
  run([&]() -> asio::awaitable<void> {
    for (std::string url : {"http://inside.localhost/", "https://inside.localhost/"}) {
      HttpRequest req;
      req.url = url;
      auto resp = co_await client_->send(req);
      CO_ASSERT(!resp);
      EXPECT_TRUE(is(resp.error(), errDialBlocked));
      EXPECT_TRUE(is(resp.error(), notAllowed));
      EXPECT_EQ(resp.error().message(),
                "dial [::1]:" + std::string(url.starts_with("https") ? "443" : "80") +
                    ": destination address not allowed");
    }
  });
  // The refusal comes before the proxy is dialed, so the proxy never saw a connection.
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(TrustedRoots, ExtraCertificatesFollowTheSystemBundle) {
  // A placeholder certificate: only its position after the system bundle is checked, not its
  // content.
  const std::string extra = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::string roots = trustedRootsWith(extra);
  EXPECT_TRUE(roots.ends_with(extra));
  EXPECT_GT(roots.size(), extra.size());  // this machine has a system bundle
}

}  // namespace
}  // namespace tessaline::net
