#include "net/idle_trim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/chunk_buffer_pool.hpp"
#include "net/http_server.hpp"
#include "support/io_thread.hpp"
#include "support/raw_client.hpp"

namespace vestigar::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the trim action saw: the threads it ran on.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<std::thread::id> threads;
};
Seen* g_seen = nullptr;

void record_thread() {
  std::lock_guard lock(g_seen->mutex);
  g_seen->threads.insert(std::this_thread::get_id());
  g_seen->changed.notify_all();
}

class IdleTrimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    IdleTrim::set_action(record_thread, 1ms);
  }
  void TearDown() override {
    IdleTrim::set_action(nullptr);
    g_seen = nullptr;
  }
  std::size_t trims_seen() {
    std::lock_guard lock(seen_.mutex);
    return seen_.threads.size();
  }

  Seen seen_;
};

// The loop is driven by hand: each run_one() is one wake-up of the quiet check.
TEST_F(IdleTrimTest, TrimsOnlyAfterAQuietPeriodWithNothingInFlight) {
  asio::io_context io(1);
  const asio::any_io_executor executor = io.get_executor();
  IdleTrim& trim = IdleTrim::of(executor);
  ChunkBufferPool::of_this_thread().give_back(std::string(1024, 'x'));

  auto busy = std::make_unique<IdleTrim::Busy>(&trim, executor);
  ASSERT_EQ(io.run_one(), 1u);  // a request is in flight: checked again later
  EXPECT_EQ(trims_seen(), 0u);
  busy.reset();
  {
    // A request that came and went during the period also counts as activity.
    const IdleTrim::Busy quick(&trim, executor);
  }
  ASSERT_EQ(io.run_one(), 1u);
  EXPECT_EQ(trims_seen(), 0u);
  ASSERT_EQ(io.run_one(), 1u);  // a whole quiet period: memory goes back
  EXPECT_EQ(trims_seen(), 1u);
  EXPECT_EQ(trim.trims(), 1u);
  EXPECT_EQ(ChunkBufferPool::of_this_thread().size(), 0u);

  // Nothing is armed while idle (the loop runs out of work), until the next request.
  io.restart();
  EXPECT_EQ(io.run(), 0u);
  { const IdleTrim::Busy again(&trim, executor); }
  io.restart();
  ASSERT_EQ(io.run_one(), 1u);
  EXPECT_EQ(trim.trims(), 2u);
  EXPECT_EQ(trims_seen(), 2u);
}

TEST_F(IdleTrimTest, EveryWorkerLoopTrimsOnItsOwnThread) {
  test::IoThread first;
  test::IoThread second;
  auto bound = HttpServer::bind({first.context().get_executor(), second.context().get_executor()},
                                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                [](Request) -> asio::awaitable<Response> {
                                  co_return Response{
                                      .status = 200, .headers = {}, .body = std::string("ok")};
                                });
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::unique_ptr<HttpServer> server = std::move(*bound);
  asio::co_spawn(first.context(), server->serve(), asio::detached);

  // Connections are handed out round robin: one request on each loop.
  for (int i = 0; i < 2; ++i) {
    testing::RawClient client(server->local_endpoint().port());
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send_all("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    std::string answer;
    ASSERT_TRUE(client.read_to_close(answer));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  }

  std::set<std::thread::id> threads;
  {
    std::unique_lock lock(seen_.mutex);
    ASSERT_TRUE(seen_.changed.wait_for(lock, 30s, [&] { return seen_.threads.size() >= 2; }))
        << "the loops did not give memory back";
    threads.insert(seen_.threads.begin(), seen_.threads.end());
  }
  std::set<std::thread::id> loops;
  for (test::IoThread* loop : {&first, &second}) {
    std::promise<std::thread::id> id;
    asio::post(loop->context(), [&id] { id.set_value(std::this_thread::get_id()); });
    loops.insert(id.get_future().get());
  }
  EXPECT_EQ(threads, loops);
  server.reset();
}

}  // namespace
}  // namespace vestigar::net
