#include "server/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_records.hpp"

namespace vestigar::server {
namespace {

using namespace std::chrono_literals;

TEST(UpstreamProbeTarget, ProbesTheUrlsOwnPortOr443) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"https://10.0.0.5/v1", "10.0.0.5:443"},
      {"http://127.0.0.1:8081/v1", "127.0.0.1:8081"},
      {"http://127.0.0.1:18090", "127.0.0.1:18090"},
      {"https://api.example.com:8443?x=1", "api.example.com:8443"},
      {"https://api.example.com#top", "api.example.com:443"},
      {"https://[::1]:8443/v1", "[::1]:8443"},
      {"https://[::1]/v1", "[::1]:443"},
      {"https://[2001:db8::5]", "[2001:db8::5]:443"},
      {"https://host:/v1", "host:443"},  // an empty port is no port
      {"https://user:secret@api.example.com/v1", "api.example.com:443"},
      {"https://user:secret@api.example.com:9000/v1", "api.example.com:9000"},
      {"https://https://x.test/v1/", "x.test:443"},
      {"https://http://http://x.test", "x.test:443"},
      {"http://https://x.test/v1", "https:443"},  // https is only removed before http
      {"x.test", "x.test:443"},
      {"", ":443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(upstream_probe_target(c.url), c.want);
  }
}

// Runs one probe to its end and returns what it logged.
std::vector<test::LogRecord> probe(const std::string& target,
                                   std::chrono::milliseconds limit = 5s) {
  test::LogRecords capture;
  boost::asio::io_context io;
  if (limit == 5s) {
    probe_upstream(io.get_executor(), target);
  } else {
    probe_upstream(io.get_executor(), target, limit);
  }
  io.run_for(10s);  // returns as soon as the probe has finished
  return capture.all();
}

TEST(ProbeUpstream, LogsTheOutcomeOnce) {
  const test::FakeHttpServer listening;
  const test::StalledListener stalled;
  const std::string open_target = "127.0.0.1:" + std::to_string(listening.port());
  const std::string closed_target =
      "127.0.0.1:" + std::to_string(test::FakeHttpServer::closed_port());
  const std::string stalled_target = "127.0.0.1:" + std::to_string(stalled.port());
  const struct {
    const char* name;
    std::string target;
    std::chrono::milliseconds limit;
    log::Level level;
    std::string message_start;
  } cases[] = {
      {"listening", open_target, 5s, log::Level::Info,
       "TCP probe " + open_target + " \u2192 reachable"},
      {"closed port", closed_target, 5s, log::Level::Error,
       "TCP probe " + closed_target + " \u2192 unreachable: Connection refused (os error 111)"},
      {"two port parts", "127.0.0.1:8081:443", 5s, log::Level::Error,
       "TCP probe 127.0.0.1:8081:443 \u2192 unreachable: "},
      {"no answer within the limit", stalled_target, 200ms, log::Level::Error,
       "TCP probe " + stalled_target + " \u2192 timed out (0.2s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<test::LogRecord> records = probe(c.target, c.limit);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "vestigar::server");
    EXPECT_TRUE(records[0].message.starts_with(c.message_start)) << records[0].message;
  }
  EXPECT_TRUE(listening.wait_for_connections(1, 5s));
}

}  // namespace
}  // namespace vestigar::server
