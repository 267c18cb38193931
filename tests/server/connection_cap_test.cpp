// server.max-connections through a real server: connections above it wait for a free place.

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>

#include "support/raw_client.hpp"
#include "support/running_proxy.hpp"

namespace vestigar::server {
namespace {

using testing::RawClient;
using testing::RunningProxy;

// Fills the single place with one client, checks that a second gets silence, then frees the place
// and expects the second client's request to be answered.
TEST(ConnectionCap, ConfiguredCapHoldsBackFurtherConnections) {
  config::Config config;
  config.server.bind = "127.0.0.1:0";
  config.server.max_connections = 1;
  RunningProxy proxy(config);
  ASSERT_TRUE(proxy.ok()) << proxy.failure();
  const std::string health = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string healthy = "\"status\":\"healthy\"";

  auto holder = std::make_unique<RawClient>(proxy.port());
  ASSERT_TRUE(holder->connected());
  ASSERT_TRUE(holder->send_all(health));
  std::string received;
  // A full answer proves the server has taken this connection, so the place is occupied before the
  // second client connects.
  ASSERT_TRUE(holder->read_until(received, healthy)) << received;

  RawClient waiting(proxy.port());
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send_all(health));
  pollfd answer{waiting.fd(), POLLIN, 0};
  // Zero means 500 ms passed with nothing to read; a server-side close would also wake poll and
  // fail here.
  EXPECT_EQ(poll(&answer, 1, 500), 0) << "answered above the cap";

  // The request is not sent again, so the one sent while waiting must still be served.
  holder.reset();
  received.clear();
  EXPECT_TRUE(waiting.read_until(received, healthy)) << received;
}

}  // namespace
}  // namespace vestigar::server
