// The fixed routes, 404s and the CORS layer through a real server, over HTTP/1.1 and h2c.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_command.hpp"
#include "support/running_proxy.hpp"

namespace vestigar::server {
namespace {

using testing::run_command;
using testing::RunningProxy;

// Port 0 makes the kernel pick a free port, so several proxies can run at once; callers learn the
// real one through url() or port().
config::Config loopback_config() {
  config::Config config;
  config.server.bind = "127.0.0.1:0";
  // The quote inside the name forces JSON escaping in the /v1/models answer, which is compared
  // byte for byte below.
  config.llm.model = "local\"model";
  // Nothing listens there: the pipeline is never asked by these routes.
  config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  return config;
}

// headers holds the whole head as one string, status line included, so tests search it for "name:
// value" text. status stays 0 when curl printed no status line.
struct Reply {
  int status = 0;
  std::string headers;  // lower-cased head
  std::string body;
};

// The bool parameter picks the protocol: false leaves curl at its default, true speaks HTTP/2
// without an upgrade. GoogleTest builds a new fixture per test, so the proxy starts anew each
// time, which the zero-counter checks rely on.
class RoutesTest : public ::testing::TestWithParam<bool> {
 protected:
  // curl with -i; the head and body are split at the first blank line.
  Reply request(const std::string& method, const std::string& url,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "-X", method, "--max-time", "10"};
    if (GetParam()) argv.push_back("--http2-prior-knowledge");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto result = run_command(argv);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return a Reply.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Reply reply;
    const auto split = result.out.find("\r\n\r\n");
    // Without a blank line split is npos, so the whole output becomes the head and the body stays
    // empty.
    std::string head = result.out.substr(0, split);
    reply.body = split == std::string::npos ? "" : result.out.substr(split + 4);
    // Values are lowered along with names, which is why the tests look for "get,post,options". The
    // unsigned char cast keeps tolower defined for bytes above 127.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers = head;
    const auto space = head.find(' ');
    // "http/1.1 404 not found" has its first blank at 8, so the three characters from 9 give 404;
    // "http/2 200" works the same way from 7.
    if (space != std::string::npos) reply.status = std::stoi(head.substr(space + 1, 3));
    return reply;
  }

  RunningProxy proxy_{loopback_config()};
};

TEST_P(RoutesTest, FixedAnswersIgnoreTheMethod) {
  ASSERT_TRUE(proxy_.ok()) << proxy_.failure();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    Reply health = request(method, proxy_.url("/health"));
    EXPECT_EQ(health.status, 200);
    // The whole body is compared, so key order and the absence of spaces are pinned too.
    EXPECT_EQ(health.body, R"({"service":"vestigar","status":"healthy","version":"0.1.0"})");
    EXPECT_NE(health.headers.find("content-type: application/json"), std::string::npos);
    EXPECT_NE(health.headers.find("access-control-allow-origin: *"), std::string::npos);
    EXPECT_NE(health.headers.find("vary: origin, access-control-request-method, "
                                  "access-control-request-headers"),
              std::string::npos);
    // Only safelisted headers: nothing to expose to browser scripts.
    EXPECT_EQ(health.headers.find("access-control-expose-headers"), std::string::npos);

    Reply models = request(method, proxy_.url("/v1/models"));
    EXPECT_EQ(models.status, 200);
    EXPECT_EQ(models.body, R"({"data":[{"created":1700000000,"id":"local\"model","object":"model",)"
                           R"("owned_by":"vestigar"}],"object":"list"})");
  }
}

TEST_P(RoutesTest, OtherPathsAre404WithAnEmptyBody) {
  ASSERT_TRUE(proxy_.ok()) << proxy_.failure();
  // Near misses of real routes: a trailing slash, an extra segment or a different case must not
  // match.
  for (const char* path : {"/", "/health/", "/v1/models/", "/stats/x", "/HEALTH"}) {
    SCOPED_TRACE(path);
    Reply reply = request("GET", proxy_.url(path));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    EXPECT_NE(reply.headers.find("access-control-allow-origin: *"), std::string::npos);
  }
  // The query is not part of the path.
  EXPECT_EQ(request("GET", proxy_.url("/health?x=1")).status, 200);
}

TEST_P(RoutesTest, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  ASSERT_TRUE(proxy_.ok()) << proxy_.failure();
  for (const char* path : {"/v1/chat/completions", "/nowhere"}) {
    // A bare OPTIONS and one with the two preflight headers must get the same answer. "/nowhere"
    // gives 200 here although unknown paths give 404 to GET, so the CORS layer replies before
    // routing.
    for (bool preflight : {false, true}) {
      SCOPED_TRACE(std::string(path) + (preflight ? " preflight" : ""));
      std::vector<std::string> extra;
      if (preflight) {
        extra = {"-H", "Origin: http://example.test", "-H", "Access-Control-Request-Method: POST"};
      }
      Reply reply = request("OPTIONS", proxy_.url(path), extra);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "");
      EXPECT_NE(reply.headers.find("access-control-allow-origin: *"), std::string::npos);
      EXPECT_NE(reply.headers.find("access-control-allow-methods: get,post,options"),
                std::string::npos);
      EXPECT_NE(reply.headers.find("access-control-allow-headers: *"), std::string::npos);
    }
  }
  // The chat handler never ran: nothing was counted.
  EXPECT_EQ(proxy_.state().requests_processed->value(), 0u);
}

TEST_P(RoutesTest, StatsStartsAtZero) {
  ASSERT_TRUE(proxy_.ok()) << proxy_.failure();
  Reply reply = request("GET", proxy_.url("/stats"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("per_model":{},)"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("requests_processed":0,)"), std::string::npos) << reply.body;
}

// The lambda supplies the test name suffix, as in Protocols/RoutesTest.StatsStartsAtZero/h2c.
INSTANTIATE_TEST_SUITE_P(Protocols, RoutesTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "h2c" : "http1"; });

TEST(ProxyServer, RejectsBindAddressesThatAreNotSocketAddresses) {
  // One has a host name where an address is required, the other lacks a port; create() must refuse
  // both with the same error.
  for (const char* bind : {"localhost:8080", "127.0.0.1"}) {
    SCOPED_TRACE(bind);
    config::Config config = loopback_config();
    config.server.bind = bind;
    auto server = ProxyServer::create(config);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().debug(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  }
}

// first lives to the end of the test, so its port is still bound when second tries to take it.
TEST(ProxyServer, PortInUseIsAnIoError) {
  RunningProxy first(loopback_config());
  ASSERT_TRUE(first.ok()) << first.failure();
  config::Config config = loopback_config();
  config.server.bind = "127.0.0.1:" + std::to_string(first.port());
  RunningProxy second(config);
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(second.failure().starts_with("Io(")) << second.failure();
  EXPECT_NE(second.failure().find("Address already in use"), std::string::npos);
}

TEST(ProxyServer, ServesOnIpv6Loopback) {
  config::Config config = loopback_config();
  config.server.bind = "[::1]:0";
  RunningProxy proxy(config);
  // Just this failure means the machine lacks ::1; another startup error falls through to the
  // assertion and fails the test.
  if (!proxy.ok() && proxy.failure().find("Cannot assign requested address") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(proxy.ok()) << proxy.failure();
  auto result = run_command({"curl", "-sS", "--max-time", "10",
                             "http://[::1]:" + std::to_string(proxy.port()) + "/health"});
  EXPECT_EQ(result.out, R"({"service":"vestigar","status":"healthy","version":"0.1.0"})");
}

}  // namespace
}  // namespace vestigar::server
