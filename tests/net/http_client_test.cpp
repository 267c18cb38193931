/*
 * Drives HttpClient against in-process fake servers and checks answers, connection reuse,
 * streaming, cancellation, time-outs, TLS and proxying. A typical test scripts the fake's replies,
 * builds a client with make_client and runs a coroutine on an io_context; the coroutine stores its
 * results in locals of the test, which are checked once the loop has ended. The fixture keeps the
 * engine under test in a global that settings_with reads, so settings have to be built inside the
 * running test. Where both sides must move in step, a ChunkGate shared by reply and test decides
 * when a chunk may leave.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/test_certificates.hpp"
#include "support/tls_front.hpp"

namespace vestigar::net {

// Names the engine in the messages of parameterised tests.
void PrintTo(ClientEngine engine, std::ostream* out) {
  *out << (engine == ClientEngine::Libcurl ? "libcurl" : "own HTTP/1.1 client");
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ChunkGate;
using test::FakeHttpServer;
using test::Reply;

// The engine the running test asks for. Plain http:// goes to the loop's own HTTP/1.1 client
// unless libcurl is forced; https and proxied transfers take libcurl either way.
ClientEngine current_engine = ClientEngine::Automatic;

// Behaviours that both engines must show run once per engine.
class HttpClientEngines : public ::testing::TestWithParam<ClientEngine> {
 protected:
  // settings_with copies this value into the settings it builds. TearDown puts it back, so that
  // tests outside the fixture run with the automatic choice.
  void SetUp() override { current_engine = GetParam(); }
  void TearDown() override { current_engine = ClientEngine::Automatic; }
};

INSTANTIATE_TEST_SUITE_P(Engines, HttpClientEngines,
                         ::testing::Values(ClientEngine::Automatic, ClientEngine::Libcurl),
                         [](const ::testing::TestParamInfo<ClientEngine>& param) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the longer texts of PrintTo would not do here.
                           return param.param == ClientEngine::Libcurl ? "Libcurl" : "Own";
                         });

ClientSettings settings_with(std::chrono::milliseconds timeout,
                             std::chrono::milliseconds connect_timeout = 5s) {
  ClientSettings settings;
  settings.engine = current_engine;
  settings.timeout = timeout;
  settings.connect_timeout = connect_timeout;
  // Longer than the 20 s for which run() keeps a loop going, so pooled connections do not expire
  // during one run unless a test sets a shorter limit.
  settings.max_idle = 30s;
  settings.tcp_keepalive = 15s;
  return settings;
}

// The default argument is evaluated at each call, so it picks up the engine of the test that is
// running. A failed creation is reported without stopping the test, since ASSERT_* cannot be used
// in a function that returns a value; the caller then gets null.
std::shared_ptr<HttpClient> make_client(ClientSettings settings = settings_with(10s)) {
  auto client = HttpClient::create(settings);
  if (!client) ADD_FAILURE() << client.error();
  return client ? *client : nullptr;
}

OutboundRequest request_to(std::string url, std::string body = R"({"model":"m"})") {
  return {std::move(url), {{"content-type", "application/json"}}, std::move(body)};
}

// Runs `task` on `io` until it finishes; false if it did not within 20 s.
bool run(asio::io_context& io, asio::awaitable<void> task) {
  bool finished = false;
  std::exception_ptr failure;
  // An exception thrown in the coroutine arrives here as a pointer. It is kept and rethrown once
  // the loop has returned, where GoogleTest reports it as a failure of the test.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    finished = true;
    failure = error;
  });
  // A loop that ran out of work counts as stopped and would return at once from its next run;
  // restart() clears that. run_for ends early when no work is left, so the full 20 s pass only
  // when something hangs.
  io.restart();
  io.run_for(20s);
  if (failure) std::rethrow_exception(failure);
  return finished;
}

TEST_P(HttpClientEngines, PostsTheRequestAndReadsTheWholeAnswer) {
  FakeHttpServer server;
  server.respond_with(Reply::json(200, R"({"ok":true})").with_header("X-Request-Id", "req-1"));
  auto client = make_client();
  asio::io_context io;
  std::optional<ResponseHead> head;
  std::string body;
  // The coroutine reaches its captures through this lambda object, so the object has a name and
  // must live until run() returns. A temporary lambda called on the spot would be gone once the
  // coroutine resumes.
  auto task = [&]() -> asio::awaitable<void> {
    OutboundRequest request = request_to(server.url("/v1/chat/completions"));
    request.headers.push_back({"authorization", "Bearer sk-1"});
    auto response = co_await client->post(std::move(request));
    // ASSERT_* contains a plain return, which a coroutine may not have, so a fatal failure is
    // written as co_return with ADD_FAILURE. The test itself goes on after the loop and meets
    // results that were not set.
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    head = response->head;
    auto all = co_await response->body.read_all();
    if (!all) co_return ADD_FAILURE() << all.error().chain();
    body = *all;
  };
  ASSERT_TRUE(run(io, task()));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  ASSERT_NE(find_header(head->headers, "x-request-id"), nullptr);
  EXPECT_EQ(*find_header(head->headers, "x-request-id"), "req-1");
  // Names are handed out in lower case whatever the server sent: X-Request-Id is found as
  // x-request-id.
  for (const Header& header : head->headers) {
    EXPECT_EQ(header.name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  }
  EXPECT_EQ(body, R"({"ok":true})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
  ASSERT_NE(requests[0].header("content-type"), nullptr);
  EXPECT_EQ(*requests[0].header("content-type"), "application/json");
  ASSERT_NE(requests[0].header("authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("authorization"), "Bearer sk-1");
  // The body {"model":"m"} is 13 bytes long.
  ASSERT_NE(requests[0].header("content-length"), nullptr);
  EXPECT_EQ(*requests[0].header("content-length"), "13");
  // Without an accept of the caller's, both engines send the same "anything" one.
  ASSERT_NE(requests[0].header("accept"), nullptr);
  EXPECT_EQ(*requests[0].header("accept"), "*/*");
}

TEST_P(HttpClientEngines, GivenHeadersGoOutAsGivenAndReplaceTheClientsOwn) {
  FakeHttpServer server;
  auto client = make_client();
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<void> {
    OutboundRequest request = request_to(server.url("/v1/chat/completions"));
    request.headers.push_back({"Accept", "application/json"});
    request.headers.push_back({"user-agent", "sdk/1.0"});
    request.headers.push_back({"x-empty", ""});
    request.headers.push_back({"x-repeated", "a"});
    request.headers.push_back({"x-repeated", "b"});
    auto response = co_await client->post(std::move(request));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
  };
  ASSERT_TRUE(run(io, task()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Header& header : requests[0].headers) {
    // Host and content-length come from the client itself and are left out. The rest must be the
    // caller's list in the caller's order, with the empty value and both x-repeated lines intact.
    if (header.name != "host" && header.name != "content-length") {
      seen.emplace_back(header.name, header.value);
    }
  }
  // No second accept (curl's own "*/*"), no expect, nothing else added.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "application/json"},
      {"accept", "application/json"},
      {"user-agent", "sdk/1.0"},
      {"x-empty", ""},
      {"x-repeated", "a"},
      {"x-repeated", "b"},
  };
  EXPECT_EQ(seen, want);
}

TEST_P(HttpClientEngines, LargeBodiesGoOutWithoutExpectContinue) {
  FakeHttpServer server;
  auto client = make_client();
  asio::io_context io;
  // 3 MiB is over the size from which libcurl by itself adds "Expect: 100-continue" to a POST,
  // which would hold the body back until the server agrees or a wait runs out.
  const std::string big(3 * 1024 * 1024, 'x');
  unsigned status = 0;
  auto task = [&]() -> asio::awaitable<void> {
    auto response = co_await client->post(request_to(server.url("/big"), big));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    status = response->head.status;
  };
  ASSERT_TRUE(run(io, task()));
  EXPECT_EQ(status, 200u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("expect"), nullptr);
  EXPECT_EQ(requests[0].body.size(), big.size());
}

TEST_P(HttpClientEngines, HeadsAndStatusesComeThroughAsAnswers) {
  // The absent column guards against headers from the wrong head: x-interim belongs to the skipped
  // 100 answer, x-final to the first case only. The 204 answer carries a content-length but no
  // body, so read_all must give an empty string and not wait. The chunks "a" and "bc" join to
  // "abc".
  const struct {
    const char* name;
    Reply reply;
    unsigned status;
    const char* present;
    const char* absent;
    std::string body;
  } cases[] = {
      {"interim head skipped",
       Reply::raw_bytes("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                        "HTTP/1.1 201 Created\r\nX-Final: yes\r\ncontent-length: 2\r\n\r\nok"),
       201, "x-final", "x-interim", "ok"},
      {"error status", Reply::respond(503, "busy").with_header("Retry-After", "3"), 503,
       "retry-after", "x-final", "busy"},
      {"empty body", Reply::respond(204, ""), 204, "content-length", "transfer-encoding", ""},
      {"chunked body", Reply::chunked({"a", "bc"}), 200, "transfer-encoding", "content-length",
       "abc"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(c.reply);
    // The pool lives in the loop, so a fresh io_context for each case starts without connections
    // from the case before.
    asio::io_context io;
    std::optional<ResponseHead> head;
    std::string body;
    auto task = [&]() -> asio::awaitable<void> {
      auto response = co_await client->post(request_to(server.url("/")));
      if (!response) co_return ADD_FAILURE() << response.error().chain();
      head = response->head;
      auto all = co_await response->body.read_all();
      if (!all) co_return ADD_FAILURE() << all.error().chain();
      body = *all;
    };
    ASSERT_TRUE(run(io, task()));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    EXPECT_NE(find_header(head->headers, c.present), nullptr);
    EXPECT_EQ(find_header(head->headers, c.absent), nullptr);
    EXPECT_EQ(body, c.body);
  }
}

TEST_P(HttpClientEngines, ReadAllStopsAtItsLimitAndClosesTheConnection) {
  constexpr std::size_t kLimit = 1024 * 1024;
  constexpr std::size_t kEndless = 64 * 1024 * 1024;
  // The limit is inclusive: 1048576 bytes are returned, 1048577 are an error, whether the status
  // is 200 or 500. The fixed bodies declare their length and the stream does not, so the excess
  // must be noticed both with and without an announcement.
  const struct {
    const char* name;
    Reply reply;
    bool fits;
  } cases[] = {
      {"exactly the limit", Reply::respond(200, std::string(kLimit, 'x')), true},
      {"one byte over, with a declared length", Reply::respond(200, std::string(kLimit + 1, 'x')),
       false},
      {"an error answer over the limit", Reply::respond(500, std::string(kLimit + 1, 'e')), false},
      {"a chunked body far over the limit", Reply::stream(kEndless), false},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(c.reply);
    asio::io_context io;
    // The outer optional stays empty if the coroutine ended before read_all, so "did not get
    // there" and "failed" remain distinct.
    std::optional<std::expected<std::string, TransferError>> got;
    std::size_t peak = 0;
    auto task = [&]() -> asio::awaitable<void> {
      auto response = co_await client->post(request_to(server.url("/")));
      if (!response) co_return ADD_FAILURE() << response.error().chain();
      got = co_await response->body.read_all(kLimit);
      peak = response->body.peak_buffered_bytes();
    };
    ASSERT_TRUE(run(io, task()));
    ASSERT_TRUE(got);
    // What the transfer held at once: the gathered body plus at most one buffer of chunks.
    EXPECT_LE(peak, kLimit + kBodyBufferLimit);
    if (c.fits) {
      ASSERT_TRUE(got->has_value()) << got->error().chain();
      EXPECT_EQ((*got)->size(), kLimit);
      continue;
    }
    ASSERT_FALSE(got->has_value()) << (*got)->size();
    EXPECT_EQ(got->error().description, "response body exceeds 1048576 bytes");
    EXPECT_TRUE(got->error().body);
    EXPECT_FALSE(got->error().connect);
    // Only the stream is big enough for this check: a body one byte over the limit may have been
    // sent in full before the client gives up. Half of 64 MiB leaves ample room for what the
    // socket buffers took in.
    if (c.reply.kind == Reply::Kind::Stream) {
      // The transfer is cut: the connection closes and the rest is never read.
      EXPECT_TRUE(server.wait_for_closed_by_peer(1, 10s));
      EXPECT_LT(server.bytes_sent(), kEndless / 2);
    }
  }
}

TEST_P(HttpClientEngines, ClientsShareOneConnectionPool) {
  FakeHttpServer server;
  server.respond_with(Reply::json(200, "{}"));
  auto first = make_client(settings_with(10s));
  auto second = make_client(settings_with(20s, 2s));
  asio::io_context io;
  int answered = 0;
  auto task = [&]() -> asio::awaitable<void> {
    // The two clients differ in both time-outs, yet the three calls must use one connection. Each
    // body is read to its end before the next call, because only then is the connection free for
    // reuse.
    for (auto* client : {&first, &second, &first}) {
      auto response = co_await (*client)->post(request_to(server.url("/")));
      if (!response) co_return ADD_FAILURE() << response.error().chain();
      auto all = co_await response->body.read_all();
      if (all) ++answered;
    }
  };
  ASSERT_TRUE(run(io, task()));
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// An idle loop frees its spare transfer handles; pooled connections stay and serve the next call.
TEST_P(HttpClientEngines, ReleasingSpareHandlesKeepsThePooledConnections) {
  FakeHttpServer server;
  server.respond_with(Reply::json(200, "{}"));
  auto client = make_client();
  asio::io_context io;
  HttpClient::release_spare(io.get_executor());  // nothing made on this loop yet
  int answered = 0;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto response = co_await client->post(request_to(server.url("/")));
      if (!response) co_return ADD_FAILURE() << response.error().chain();
      auto all = co_await response->body.read_all();
      if (all) ++answered;
      // Called right after the answer was read, when the transfer has finished and its connection
      // is back in the pool. That one connection serves all three calls shows that it survives
      // each release.
      HttpClient::release_spare(co_await asio::this_coro::executor);
    }
  };
  ASSERT_TRUE(run(io, task()));
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// A pooled connection may have died while idle: a request that got nothing back on it goes out
// again on a new connection; one whose answer had begun is not repeated.
TEST_P(HttpClientEngines, OnlyRequestsThatGotNothingFromAReusedConnectionAreRepeated) {
  // In "closed without answering" the server sees three requests: the first, the second on the
  // same connection, and its repeat on a new one, which finds the queue empty and gets the fake's
  // default answer. In "closed while idle" the second request is recorded only on the new
  // connection, hence two and two.
  const struct {
    const char* name;
    Reply::End first_end;  // how the first answer's connection fares
    Reply second;          // the answer to the second request
    bool second_succeeds;
    std::size_t requests;  // seen by the server
    std::size_t connections;
  } cases[] = {
      {"closed while idle", Reply::End::Close, Reply::json(200, "{}"), true, 2, 2},
      {"closed without answering", Reply::End::KeepAlive, Reply::close_without_answer(), true, 3,
       2},
      {"cut mid-answer", Reply::End::KeepAlive, Reply::close_mid_body("abc", 100), false, 2, 1},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.enqueue(Reply::json(200, "{}").ending(c.first_end));
    server.enqueue(c.second);
    asio::io_context io;
    std::optional<std::expected<std::string, TransferError>> second;
    auto task = [&]() -> asio::awaitable<void> {
      auto first = co_await client->post(request_to(server.url("/")));
      if (!first) co_return ADD_FAILURE() << first.error().chain();
      // The result does not matter here; reading to the end brings the connection back into the
      // pool, on which the second request depends.
      co_await first->body.read_all();
      auto response = co_await client->post(request_to(server.url("/")));
      if (!response) {
        second = std::unexpected(response.error());
        co_return;
      }
      second = co_await response->body.read_all();
    };
    ASSERT_TRUE(run(io, task()));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->has_value(), c.second_succeeds)
        << (second->has_value() ? **second : second->error().chain());
    // Part of the answer, "abc" out of 100 bytes, had already come, so the failure is passed on as
    // a body error. The count of two requests shows that nothing was sent again.
    if (!c.second_succeeds && !second->has_value()) {
      EXPECT_TRUE(second->error().body);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(server.connections_accepted(), c.connections);
  }
}

// The pool keeps the connections of a burst for the next one, however few transfers run in
// between.
TEST_P(HttpClientEngines, ABurstAfterALullReusesThePooledConnections) {
  constexpr int kBurst = 8;
  FakeHttpServer server;
  auto gate = std::make_shared<ChunkGate>();
  server.respond_with(Reply::chunked({"a"}, gate));
  auto client = make_client();
  asio::io_context io;
  int heads = 0;
  int bodies = 0;
  auto one = [&]() -> asio::awaitable<void> {
    auto response = co_await client->post(request_to(server.url("/")));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    // The first burst holds every body until all heads are in: it needs a connection each.
    if (++heads == kBurst) gate->release_all();
    auto body = co_await response->body.read_all();
    if (!body) co_return ADD_FAILURE() << body.error().chain();
    ++bodies;
  };
  // The counters run on across both rounds: heads equals 8 only once, in the first, and the second
  // round depends on the gate staying open after that release_all. Its calls must take their
  // connections from the pool, so the total remains 8.
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < kBurst; ++i) asio::co_spawn(io, one(), asio::detached);
    io.restart();
    io.run_for(20s);
    ASSERT_EQ(bodies, (burst + 1) * kBurst);
  }
  EXPECT_EQ(server.connections_accepted(), static_cast<std::size_t>(kBurst));
}

TEST_P(HttpClientEngines, IdlePooledConnectionsCloseWithoutANewRequest) {
  constexpr std::size_t kCalls = 3;
  FakeHttpServer server;
  // Each answer waits until all calls are in, so every call holds a connection of its own.
  auto gate = std::make_shared<ChunkGate>();
  server.respond_with(Reply::chunked({"ok"}, gate));
  ClientSettings settings = settings_with(10s);
  // Short enough to expire well within the 15 s that the test waits for the closes.
  settings.max_idle = 1s;
  auto client = make_client(settings);
  asio::io_context io;
  std::atomic<std::size_t> answered = 0;
  auto call = [&]() -> asio::awaitable<void> {
    auto response = co_await client->post(request_to(server.url("/")));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    auto all = co_await response->body.read_all();
    if (all && *all == "ok") ++answered;
  };
  for (std::size_t i = 0; i < kCalls; ++i) asio::co_spawn(io, call(), asio::detached);
  // The test's own thread is busy running the loop, so another one waits for the three requests
  // and opens the gate. If they do not all arrive, the gate stays shut and the check of the answer
  // count fails.
  std::thread releaser([&] {
    if (server.wait_for_requests(kCalls, 10s)) gate->release_all();
  });
  io.run_for(20s);
  releaser.join();
  ASSERT_EQ(answered.load(), kCalls);
  ASSERT_EQ(server.connections_accepted(), kCalls);

  // All three went back to the pool; no request follows, yet each is closed once idle too long.
  // The pool lives in the loop, which a server keeps running: so does the test meanwhile.
  auto keep_running = asio::make_work_guard(io);
  io.restart();
  std::thread loop([&] { io.run_for(20s); });
  EXPECT_TRUE(server.wait_for_closed_by_peer(kCalls, 15s))
      << server.connections_closed_by_peer() << " of " << kCalls << " closed";
  keep_running.reset();
  asio::post(io, [&] { io.stop(); });
  loop.join();
  EXPECT_EQ(server.requests().size(), kCalls);
}

TEST_P(HttpClientEngines, ConcurrentCallsResumeOnTheirExecutor) {
  constexpr int kCalls = 24;
  FakeHttpServer server;
  server.respond_with([](const test::RecordedRequest& request) {
    return Reply::chunked({"echo:", request.body});
  });
  auto client = make_client();
  // Two threads run this context, the extra one started below and the test's own. The counters are
  // atomic because a coroutine may resume on either.
  asio::io_context io(2);
  std::atomic<int> answered = 0;
  std::atomic<int> off_executor = 0;
  auto call = [&](int i) -> asio::awaitable<void> {
    // Each call sends a text of its own and expects it echoed, so answers mixed up between
    // concurrent transfers would show. The number is a parameter and not a capture: the coroutine
    // keeps its own copy while the loop that starts the calls moves on.
    const std::string body = "call-" + std::to_string(i);
    auto response = co_await client->post(request_to(server.url("/"), body));
    // Checked after each wait, because each one resumes the coroutine anew; a completion run
    // directly on a thread outside the context would be counted here.
    if (!io.get_executor().running_in_this_thread()) ++off_executor;
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    auto all = co_await response->body.read_all();
    if (!io.get_executor().running_in_this_thread()) ++off_executor;
    if (all && *all == "echo:" + body) ++answered;
  };
  for (int i = 0; i < kCalls; ++i) asio::co_spawn(io, call(i), asio::detached);
  std::thread second([&] { io.run_for(20s); });
  io.run_for(20s);
  second.join();
  EXPECT_EQ(answered.load(), kCalls);
  EXPECT_EQ(off_executor.load(), 0);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kCalls));
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kCalls));
}

TEST_P(HttpClientEngines, StreamsChunksAsTheyArrive) {
  FakeHttpServer server;
  auto gate = std::make_shared<ChunkGate>();
  server.respond_with(Reply::chunked({"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}, gate));
  auto client = make_client();
  asio::io_context io;
  std::vector<std::string> seen;
  bool clean_end = false;
  auto task = [&]() -> asio::awaitable<void> {
    // The first chunk is let out in advance. From then on each received chunk releases its
    // successor, so two chunks cannot arrive merged and the list can be compared piece by piece.
    gate->release();
    auto response = co_await client->post(request_to(server.url("/stream")));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    for (;;) {
      auto chunk = co_await response->body.next();
      if (!chunk) co_return ADD_FAILURE() << chunk.error().chain();
      // The result has three outcomes: an error, an empty optional for the clean end, or bytes.
      if (!*chunk) break;
      seen.push_back(**chunk);
      // The next chunk is sent only after this one was received: a client that waited for more
      // than what has arrived would stall here until its time-out.
      gate->release();
    }
    clean_end = true;
  };
  ASSERT_TRUE(run(io, task()));
  EXPECT_TRUE(clean_end);
  EXPECT_EQ(seen, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}));
}

TEST_P(HttpClientEngines, ReadyHandsOutWhatHasArrivedWithoutWaiting) {
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the body's bytes, in order
    bool fails;
  };
  auto gate = std::make_shared<ChunkGate>();
  // The 40000-byte chunk may be handed out in several pieces, so only the joined bytes are
  // compared. The second reply lacks the zero-size chunk that ends a chunked body: its six bytes
  // still have to be delivered before the failure is reported.
  const Case cases[] = {
      {"chunks released one by one, clean end",
       Reply::chunked({"one", "two", std::string(40000, 'x'), "four"}, gate),
       "onetwo" + std::string(40000, 'x') + "four", false},
      {"cut before the final chunk",
       Reply::raw_bytes(head + "3\r\none\r\n3\r\ntwo\r\n", Reply::End::Close), "onetwo", true},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(c.reply);
    // One thread, as the server runs its loops: elsewhere ready() hands out nothing.
    asio::io_context io(1);
    std::string body;
    bool ended = false;
    bool ready_failed = false;
    // Starts as true because the case without a gate does not set it.
    bool waited_while_gated = true;
    std::optional<TransferError> failure;
    auto task = [&]() -> asio::awaitable<void> {
      if (c.reply.gate) c.reply.gate->release();
      auto response = co_await client->post(request_to(server.url("/")));
      if (!response) co_return ADD_FAILURE() << response.error().chain();
      if (c.reply.gate) {
        // Only the first chunk is released: once it is taken, nothing can be ready.
        auto first = co_await response->body.next();
        if (!first || !*first) co_return ADD_FAILURE() << "no first chunk";
        body += **first;
        waited_while_gated = !response->body.ready().has_value();
        c.reply.gate->release_all();
      }
      // Taken the way the server takes them: what is ready, then a wait.
      for (;;) {
        // The outer optional says whether anything is at hand; the inner one is empty at the end
        // of the body. next() has no outer level, since it waits, and its result is moved into the
        // same variable so that both paths share the code below.
        std::optional<std::optional<std::string>> now = response->body.ready();
        if (!now) {
          auto next = co_await response->body.next();
          if (!next) {
            failure = next.error();
            // Once failed, ready() still has nothing: the failure is next()'s to report.
            ready_failed = response->body.ready().has_value();
            co_return;
          }
          now = std::move(*next);
        }
        if (!*now) break;
        body += **now;
      }
      // At the end, ready() keeps reporting the end.
      auto after = response->body.ready();
      ended = after && !*after;
    };
    ASSERT_TRUE(run(io, task()));
    EXPECT_EQ(body, c.want);
    EXPECT_EQ(ended, !c.fails);
    EXPECT_EQ(failure.has_value(), c.fails);
    EXPECT_FALSE(ready_failed);
    EXPECT_TRUE(waited_while_gated);
  }
}

TEST_P(HttpClientEngines, SlowConsumerPausesTheTransfer) {
  constexpr std::size_t kTotal = 32 * 1024 * 1024;
  // A small send buffer makes the server block soon after the client stops taking data.
  FakeHttpServer server(FakeHttpServer::Options{.send_buffer_bytes = 64 * 1024});
  server.respond_with(Reply::stream(kTotal));
  auto client = make_client(settings_with(60s));
  asio::io_context io;
  std::size_t received = 0;
  bool in_order = true;
  bool blocked = false;
  std::uint64_t sent_while_blocked = 0;
  std::size_t peak = 0;
  std::string pattern;
  // The stream repeats every 26 bytes, so this table is 26 bytes longer than the largest permitted
  // chunk and a chunk can be compared from its offset modulo 26. With 30 bytes received, the next
  // chunk is compared from position 4.
  for (std::size_t i = 0; i < kBodyBufferLimit + 26; ++i) pattern += test::stream_byte(i);
  auto task = [&]() -> asio::awaitable<void> {
    auto response = co_await client->post(request_to(server.url("/stream")));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    for (;;) {
      auto chunk = co_await response->body.next();
      if (!chunk) co_return ADD_FAILURE() << chunk.error().chain();
      if (!*chunk) break;
      const std::string& bytes = **chunk;
      in_order = in_order && bytes.size() <= kBodyBufferLimit &&
                 std::string_view(pattern).substr(received % 26, bytes.size()) == bytes;
      received += (*chunk)->size();
      if (!blocked) {
        // The consumer stalls (this thread runs the loop): the server must run into a full
        // socket instead of the client buffering everything.
        blocked = server.wait_for_send_blocked(10s);
        // Read while the consumer is still stalled; after the transfer the count would be the
        // whole 32 MiB and prove nothing.
        sent_while_blocked = server.bytes_sent();
      }
    }
    peak = response->body.peak_buffered_bytes();
  };
  ASSERT_TRUE(run(io, task()));
  EXPECT_TRUE(blocked);
  EXPECT_LT(sent_while_blocked, kTotal / 2);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(in_order);
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, kBodyBufferLimit);
}

TEST_P(HttpClientEngines, DroppingTheBodyClosesTheConnection) {
  FakeHttpServer server;
  auto gate = std::make_shared<ChunkGate>();
  // Queued once only, so the second request gets the fake's default answer and does not wait at
  // the gate.
  server.enqueue(Reply::chunked({"first", "never sent"}, gate));
  auto client = make_client();
  asio::io_context io;
  std::string first;
  auto task = [&]() -> asio::awaitable<void> {
    gate->release();
    {
      // The response owns the body stream, so leaving this inner block drops the transfer while
      // its second chunk is still outstanding.
      auto response = co_await client->post(request_to(server.url("/")));
      if (!response) co_return ADD_FAILURE() << response.error().chain();
      auto chunk = co_await response->body.next();
      if (chunk && *chunk) first = **chunk;
    }  // the body stream goes away mid-body
    // The dropped connection must not come back from the pool.
    auto again = co_await client->post(request_to(server.url("/")));
    if (!again) co_return ADD_FAILURE() << again.error().chain();
  };
  ASSERT_TRUE(run(io, task()));
  EXPECT_EQ(first, "first");
  EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_P(HttpClientEngines, CancellingAWaitClosesTheConnectionAtOnce) {
  const struct {
    const char* name;
    bool during_body;
  } cases[] = {{"waiting for the head", false}, {"waiting for a chunk", true}};
  auto client = make_client(settings_with(60s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    auto gate = std::make_shared<ChunkGate>();
    gate->release();  // the first chunk only
    server.respond_with(c.during_body ? Reply::chunked({"one", "two"}, gate) : Reply::hang());
    asio::io_context io;
    asio::cancellation_signal signal;
    std::promise<void> waiting;
    std::optional<TransferError> error;
    auto task = [&]() -> asio::awaitable<void> {
      // For the head case this says only that the coroutine is running. The test's later wait for
      // the request at the server shows that the transfer is really under way.
      if (!c.during_body) waiting.set_value();
      auto response = co_await client->post(request_to(server.url("/")));
      if (!response) {
        error = response.error();
        co_return;
      }
      auto chunk = co_await response->body.next();  // "one"
      if (!chunk || !*chunk) co_return ADD_FAILURE() << "no first chunk";
      waiting.set_value();
      auto next = co_await response->body.next();
      if (!next) error = next.error();
    };
    bool finished = false;
    // The slot is bound to the completion handler, and co_spawn passes the signal on to the wait
    // in which the coroutine is suspended.
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) {
                     finished = true;
                   }));
    std::thread runner([&] { io.run_for(20s); });
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    // A cancellation signal is not thread-safe, so it is emitted on the loop's thread. With a
    // single thread running the loop, the emit cannot fall into the middle of the coroutine's
    // code: it runs once the coroutine is suspended, even if the promise was set just before
    // next() was called.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
    runner.join();
    EXPECT_TRUE(finished);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "request cancelled");
  }
}

// One row of FailuresAreClassified: what goes wrong, under which time-outs, and the error that
// must come out.
struct FailureCase {
  const char* name;
  Reply reply;                     // what the fake answers, when the URL is the fake's
  std::optional<std::string> url;  // another URL
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds connect_timeout;
  bool at_head;  // fails before the head (else while reading the body)
  // timeout_flag is the expected flag of the error; timeout above is the setting given to the
  // client.
  bool connect, timeout_flag, body;
  std::string description_start;
  std::vector<std::string> causes;
  // Another accepted (description start, causes): curl words a connect time-out by whichever of
  // its timers fires first, which depends on scheduling.
  std::optional<std::pair<std::string, std::vector<std::string>>> alternative = std::nullopt;
};

// The engine thread completes a wait by posting to the caller's io_context; the caller may stop
// and destroy that context as soon as its coroutine has the result, as a server does when it
// shuts down. Nothing of the context may be touched after that (ThreadSanitizer and ASan watch).
TEST_P(HttpClientEngines, CallersContextMayGoAsSoonAsTheResultArrives) {
  auto client = make_client(settings_with(10s, 5s));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/v1";
  // Whether a late access happens depends on thread timing, so the exchange is repeated 40 times.
  // A refused connection keeps each round short.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<asio::io_context>();
    // The runner starts before the coroutine is spawned; without this guard run() could find no
    // work and return at once.
    std::optional work{asio::make_work_guard(*io)};
    std::thread runner([&io] { io->run(); });
    std::promise<bool> failed_to_connect;
    // The lambda itself is passed and not the result of calling it, so co_spawn keeps it alive as
    // long as the coroutine runs.
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          auto response = co_await client->post(request_to(url));
          failed_to_connect.set_value(!response && response.error().connect);
        },
        asio::detached);
    auto result = failed_to_connect.get_future();
    // Kept in a variable instead of asserted here, because leaving the function now would destroy
    // a joinable thread and terminate the process.
    const bool arrived = result.wait_for(20s) == std::future_status::ready;
    work.reset();
    // This follows directly on the result, while the coroutine may still be finishing on the
    // runner. The runner is joined before the context is destroyed, since its run() uses the
    // context until it returns.
    io->stop();
    runner.join();
    io.reset();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(result.get());
  }
}

TEST_P(HttpClientEngines, FailuresAreClassified) {
  // Connecting to the stalled listener hangs until the connect time-out, while the closed port
  // refuses at once.
  const test::StalledListener stalled;
  const std::uint16_t closed = FakeHttpServer::closed_port();
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed) + "/v1";
  const std::string stalled_url = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/v1";
  // The flags say what failed and not merely when: a connection closed before the head counts as
  // body, and a time-out while reading sets both timeout and body. The two unusable URLs set no
  // flag at all. The 97 in the mid-body text is the declared 100 less the 3 bytes of "abc". Errno
  // 104, 110 and 111 are Linux numbers. Rows with a URL of their own leave the reply unused.
  const FailureCase cases[] = {
      {"refused",
       {},
       closed_url,
       10s,
       5s,
       true,
       true,
       false,
       false,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed),
       {"Connection refused (os error 111)"}},
      {"connect time-out",
       {},
       stalled_url,
       10s,
       200ms,
       true,
       true,
       true,
       false,
       "Failed to connect to 127.0.0.1 port " + std::to_string(stalled.port()) + " after",
       {"Connection timed out (os error 110)"},
       std::pair<std::string, std::vector<std::string>>{"Connection timeout after", {}}},
      {"never answers",
       Reply::hang(),
       std::nullopt,
       300ms,
       5s,
       true,
       false,
       true,
       false,
       "Operation timed out after",
       {}},
      {"closes without answering",
       Reply::close_without_answer(),
       std::nullopt,
       10s,
       5s,
       true,
       false,
       false,
       true,
       "Empty reply from server",
       {}},
      {"resets without answering",
       Reply::reset_without_answer(),
       std::nullopt,
       10s,
       5s,
       true,
       false,
       false,
       true,
       "Recv failure: Connection reset by peer",
       {"Connection reset by peer (os error 104)"}},
      {"closes mid-body",
       Reply::close_mid_body("abc", 100),
       std::nullopt,
       10s,
       5s,
       false,
       false,
       false,
       true,
       "transfer closed with 97 bytes remaining to read",
       {}},
      {"resets mid-body",
       Reply::reset_mid_body("abc", 100),
       std::nullopt,
       10s,
       5s,
       false,
       false,
       false,
       true,
       "Recv failure: Connection reset by peer",
       {"Connection reset by peer (os error 104)"}},
      {"garbage chunk framing",
       Reply::garbage_chunked(),
       std::nullopt,
       10s,
       5s,
       false,
       false,
       false,
       true,
       "",
       {}},
      {"time-out mid-body",
       Reply::chunked({"a", "b"}, std::make_shared<ChunkGate>()).ending(Reply::End::KeepAlive),
       std::nullopt,
       300ms,
       5s,
       false,
       false,
       true,
       true,
       "Operation timed out after",
       {}},
      {"malformed URL",
       {},
       std::string("http://[::1/v1"),
       10s,
       5s,
       true,
       false,
       false,
       false,
       "",
       {}},
      {"scheme not allowed",
       {},
       std::string("file:///etc/passwd"),
       10s,
       5s,
       true,
       false,
       false,
       false,
       "",
       {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(c.reply);
    auto client = make_client(settings_with(c.timeout, c.connect_timeout));
    asio::io_context io;
    std::optional<TransferError> error;
    bool got_head = false;
    auto task = [&]() -> asio::awaitable<void> {
      auto response = co_await client->post(request_to(c.url.value_or(server.url("/v1"))));
      if (!response) {
        error = response.error();
        co_return;
      }
      got_head = true;
      auto all = co_await response->body.read_all();
      if (!all) error = all.error();
    };
    ASSERT_TRUE(run(io, task()));
    ASSERT_TRUE(error);
    // An error from either call lands in the same variable; got_head tells whether post() or
    // read_all() produced it.
    EXPECT_EQ(got_head, !c.at_head);
    EXPECT_EQ(error->connect, c.connect);
    EXPECT_EQ(error->timeout, c.timeout_flag);
    EXPECT_EQ(error->body, c.body);
    EXPECT_FALSE(error->decode);
    EXPECT_FALSE(error->description.empty());
    // When the alternative wording is recognised, its own causes apply, so one wording combined
    // with the other's causes fails.
    if (c.alternative && error->description.starts_with(c.alternative->first)) {
      EXPECT_EQ(error->causes, c.alternative->second) << error->chain();
    } else {
      EXPECT_TRUE(error->description.starts_with(c.description_start)) << error->description;
      EXPECT_EQ(error->causes, c.causes) << error->chain();
    }
    // This holds for both engines: failures of the own client are described in curl's terms too.
    EXPECT_NE(error->debug.find("curl error"), std::string::npos) << error->debug;
  }
}

// Many transfers on one pooled connection first: each asks for and drops time-outs, and the
// time-out of the last one must still fire.
TEST_P(HttpClientEngines, ReusedConnectionThatTimesOutIsATimeoutNotAConnectFailure) {
  constexpr int kAnswered = 20;
  FakeHttpServer server;
  for (int i = 0; i < kAnswered; ++i) server.enqueue(Reply::json(200, "{}"));
  server.enqueue(Reply::hang());
  auto client = make_client(settings_with(500ms));
  asio::io_context io;
  std::optional<TransferError> error;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kAnswered; ++i) {
      auto answered = co_await client->post(request_to(server.url("/")));
      if (!answered) co_return ADD_FAILURE() << answered.error().chain();
      auto body = co_await answered->body.read_all();
      if (!body) co_return ADD_FAILURE() << body.error().chain();
    }
    auto last = co_await client->post(request_to(server.url("/")));
    if (!last) error = last.error();
  };
  ASSERT_TRUE(run(io, task()));
  // One connection for 21 requests shows that the last one ran on a reused connection, and that a
  // request that timed out is not sent again on a new one.
  EXPECT_EQ(server.connections_accepted(), 1u);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->timeout);
  EXPECT_FALSE(error->connect);
  EXPECT_FALSE(error->body);
}

// One loop, one libcurl timer: a transfer with a short time-out that starts while a long one is
// pending on a pooled connection must not wait for the long one's deadline (past the test's 20 s
// bound). No idle limit, so no sweep comes by to run libcurl's time-outs.
TEST_P(HttpClientEngines, ShortTimeOutFiresWhileALongOneIsPending) {
  FakeHttpServer server;
  auto gate = std::make_shared<ChunkGate>();
  server.enqueue(Reply::json(200, "{}"));
  server.enqueue(Reply::chunked({"one", "two"}, gate));  // the second chunk never comes
  server.enqueue(Reply::hang());
  // Both limits lie beyond the 20 s of run(), so if the timer stayed at the long transfer's
  // deadline, run() would return false.
  ClientSettings long_wait = settings_with(60s, 60s);
  long_wait.max_idle.reset();
  ClientSettings short_wait = settings_with(300ms, 60s);
  short_wait.max_idle.reset();
  auto patient = make_client(long_wait);
  auto hasty = make_client(short_wait);
  asio::io_context io;
  std::optional<TransferError> hasty_error;
  auto task = [&]() -> asio::awaitable<void> {
    // On a pooled connection the second transfer's only time-out is its own.
    auto first = co_await patient->post(request_to(server.url("/patient")));
    if (!first) co_return ADD_FAILURE() << first.error().chain();
    co_await first->body.read_all();
    // This response stays in scope while the hasty call runs and its body is not read, which keeps
    // the long transfer open beside the short one.
    auto pending = co_await patient->post(request_to(server.url("/patient")));
    if (!pending) co_return ADD_FAILURE() << pending.error().chain();
    auto response = co_await hasty->post(request_to(server.url("/hasty")));
    if (!response) hasty_error = response.error();
  };
  ASSERT_TRUE(run(io, task()));
  ASSERT_TRUE(hasty_error);
  EXPECT_TRUE(hasty_error->timeout) << hasty_error->chain();
}

TEST(HttpClient, SpeaksHttpsWithTheConfiguredAuthorities) {
  test::TestCertificates pki;
  FakeHttpServer backend;
  // The request body chooses the reply, so one backend serves both the fixed and the streamed
  // call.
  backend.respond_with([](const test::RecordedRequest& request) {
    if (request.body == "stream") return Reply::chunked({"one,", "two,", "three"});
    return Reply::json(200, R"({"over":"tls"})");
  });
  // The front speaks TLS to the client and passes the exchange on to the plain backend. Its
  // certificate names both the address and localhost, because the client checks the host as it is
  // written in the URL.
  test::TlsFront front(backend.port(), pki.issue("upstream", {"IP:127.0.0.1", "DNS:localhost"}));
  const struct {
    const char* name;
    std::string host;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
  } cases[] = {
      {"bundle file, address", "127.0.0.1", pki.ca_file().string(), std::nullopt},
      {"bundle file, name", "localhost", pki.ca_file().string(), std::nullopt},
      {"hashed folder", "127.0.0.1", std::nullopt, pki.ca_dir().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings settings = settings_with(10s);
    settings.ca_file = c.ca_file;
    settings.ca_dir = c.ca_dir;
    auto client = make_client(settings);
    asio::io_context io;
    std::string whole;
    std::vector<std::string> chunks;
    auto task = [&]() -> asio::awaitable<void> {
      auto response = co_await client->post(request_to(front.url("/v1", c.host)));
      if (!response) co_return ADD_FAILURE() << response.error().chain();
      auto all = co_await response->body.read_all();
      if (!all) co_return ADD_FAILURE() << all.error().chain();
      whole = *all;
      auto streamed = co_await client->post(request_to(front.url("/v1", c.host), "stream"));
      if (!streamed) co_return ADD_FAILURE() << streamed.error().chain();
      for (;;) {
        auto chunk = co_await streamed->body.next();
        if (!chunk) co_return ADD_FAILURE() << chunk.error().chain();
        if (!*chunk) break;
        chunks.push_back(**chunk);
      }
    };
    ASSERT_TRUE(run(io, task()));
    EXPECT_EQ(whole, R"({"over":"tls"})");
    // Pieces may be split or merged on their way through the front, so only the joined text is
    // fixed.
    std::string joined;
    for (const std::string& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, "one,two,three");
  }
  // At least one handshake for each of the three cases, since each has a new loop and thus an
  // empty pool. The second call of a case may reuse the connection of the first.
  EXPECT_GE(front.handshakes(), 3u);
  EXPECT_EQ(front.failed_handshakes(), 0u);
}

TEST(HttpClient, UntrustedCertificatesFailWhileConnecting) {
  test::TestCertificates pki;
  FakeHttpServer backend;
  const test::ServerCertificate trusted = pki.issue("upstream", {"IP:127.0.0.1"});
  // The first two rows pair the right authority file with a certificate that does not come from it
  // or does not name the host. The last two use a certificate that would pass with the right
  // authority, so there the client's settings are what fails.
  const struct {
    const char* name;
    test::ServerCertificate certificate;
    std::optional<std::string> ca_file;
    std::string description;
  } cases[] = {
      {"self-signed", pki.self_signed("rogue", {"IP:127.0.0.1"}), pki.ca_file().string(),
       "SSL certificate problem: self-signed certificate"},
      {"another host's name", pki.issue("elsewhere", {"DNS:elsewhere.test"}),
       pki.ca_file().string(),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"authority not configured", trusted, std::nullopt,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"authority file missing", trusted, (pki.ca_dir() / "missing.pem").string(),
       "error setting certificate file: " + (pki.ca_dir() / "missing.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsFront front(backend.port(), c.certificate);
    ClientSettings settings = settings_with(10s);
    settings.ca_file = c.ca_file;
    auto client = make_client(settings);
    asio::io_context io;
    std::optional<TransferError> error;
    auto task = [&]() -> asio::awaitable<void> {
      auto response = co_await client->post(request_to(front.url("/v1")));
      if (response) co_return ADD_FAILURE() << "answered: " << response->head.status;
      error = response.error();
    };
    ASSERT_TRUE(run(io, task()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, c.description);
    EXPECT_TRUE(error->connect);
    EXPECT_FALSE(error->timeout);
    EXPECT_FALSE(error->body);
  }
  // The certificate is checked before the request goes out, so in none of the rows may a request
  // have reached the backend.
  EXPECT_TRUE(backend.requests().empty());
}

// Sets (or clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv need not stay valid once the
    // environment changes.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again and does not stay behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time, perhaps after a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The text is not copied, so it has to outlive the object, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, HonoursTheProxyEnvironment) {
  // The fake answers proxied requests itself; the target host does not exist.
  FakeHttpServer proxy;
  proxy.respond_with(Reply::json(200, R"({"via":"proxy"})"));
  const ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());
  // Both spellings are cleared so that a setting of the machine cannot exempt the target from the
  // proxy.
  const ScopedEnv no_proxy("no_proxy", nullptr);
  const ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  auto client = make_client();
  asio::io_context io;
  std::string body;
  auto task = [&]() -> asio::awaitable<void> {
    auto response = co_await client->post(request_to("http://upstream.invalid:81/v1/chat"));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    auto all = co_await response->body.read_all();
    if (all) body = *all;
  };
  ASSERT_TRUE(run(io, task()));
  EXPECT_EQ(body, R"({"via":"proxy"})");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxy gets the absolute URL as the request target, where a direct request carries just the
  // path. The host header names the target with its port, not the proxy.
  EXPECT_EQ(requests[0].target, "http://upstream.invalid:81/v1/chat");
  ASSERT_NE(requests[0].header("host"), nullptr);
  EXPECT_EQ(*requests[0].header("host"), "upstream.invalid:81");
}

// Hosts that no_proxy names are reached directly, whichever engine carries the transfer.
TEST_P(HttpClientEngines, HostsExcludedFromTheProxyAreReachedDirectly) {
  FakeHttpServer proxy;
  proxy.respond_with(Reply::json(200, R"({"via":"proxy"})"));
  FakeHttpServer upstream;
  upstream.respond_with(Reply::json(200, R"({"via":"direct"})"));
  const ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());
  // The address stands second, after a comma and a space, so the list must be read past its first
  // entry and the blank skipped.
  const ScopedEnv no_proxy("no_proxy", "example.test, 127.0.0.1");
  auto client = make_client();
  asio::io_context io;
  std::string body;
  auto task = [&]() -> asio::awaitable<void> {
    auto response = co_await client->post(request_to(upstream.url("/v1/chat")));
    if (!response) co_return ADD_FAILURE() << response.error().chain();
    auto all = co_await response->body.read_all();
    if (all) body = *all;
  };
  ASSERT_TRUE(run(io, task()));
  // Both servers answer 200, so the body and the two request counts are what tells which way the
  // request went.
  EXPECT_EQ(body, R"({"via":"direct"})");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(upstream.requests().size(), 1u);
}

}  // namespace
}  // namespace vestigar::net
