// Real clients against a real proxy on a loopback port: curl over HTTP/1.1 and HTTP/2 prior
// knowledge, and the official OpenAI Node SDK. The upstream and the local model are fakes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/run_command.hpp"
#include "support/running_proxy.hpp"

namespace vestigar {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;

std::filesystem::path e2e_dir() {
  const char* dir = std::getenv("VESTIGAR_E2E_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("tests/e2e");
}

bool sdk_installed() { return std::filesystem::exists(e2e_dir() / "node_modules" / "openai"); }

constexpr std::string_view kWholeAnswer =
    R"({"id":"chatcmpl-e2e","object":"chat.completion","created":1700000000,"model":"e2e-model","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from upstream"},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15}})";

std::vector<std::string> stream_chunks() {
  const std::string head =
      R"(data: {"id":"chatcmpl-s","object":"chat.completion.chunk","created":1700000000,"model":"e2e-model",)";
  return {
      head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
             "\n\n",
      head + R"("choices":[{"index":0,"delta":{"content":"Hello, "}}]})"
             "\n\n",
      head +
          R"("choices":[{"index":0,"delta":{"content":"streamed world"},"finish_reason":"stop"}]})"
          "\n\n",
      head + R"("choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})"
             "\n\ndata: [DONE]\n\n",
  };
}

Reply upstream_reply(const RecordedRequest& request) {
  if (request.body.find(R"("model":"e2e-limited")") != std::string::npos) {
    return Reply::json(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})");
  }
  if (request.body.find(R"("stream":true)") != std::string::npos) {
    return Reply::chunked(stream_chunks(), nullptr, 200, {{"content-type", "text/event-stream"}});
  }
  return Reply::json(200, std::string(kWholeAnswer));
}

std::string classification_answer() {
  return R"({"id":"l","object":"chat.completion","created":1,"model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"ARCHITECTURE\",\"confidence\":0.95,\"reasoning\":\"design\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

class Deployment {
 public:
  Deployment() {
    upstream_.respond_with(upstream_reply);
    local_.respond_with(Reply::json(200, classification_answer()));
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = upstream_.url("/v1");
    config.llm.endpoint = local_.url("/v1/chat/completions");
    proxy_ = std::make_unique<testing::RunningProxy>(std::move(config));
  }
  FakeHttpServer& upstream() { return upstream_; }
  testing::RunningProxy& proxy() { return *proxy_; }

 private:
  FakeHttpServer upstream_;
  FakeHttpServer local_;
  std::unique_ptr<testing::RunningProxy> proxy_;
};

class CurlTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Protocols, CurlTest,
                         ::testing::Values("--http1.1", "--http2-prior-knowledge"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "--http1.1" ? "Http1" : "H2c";
                         });

TEST_P(CurlTest, WholeAndStreamedAnswersArriveUnchanged) {
  Deployment deployment;
  ASSERT_TRUE(deployment.proxy().ok()) << deployment.proxy().failure();
  const std::string url = deployment.proxy().url("/v1/chat/completions");

  const testing::CommandResult whole = testing::run_command(
      {"curl", "-sS", "--fail-with-body", GetParam(), "-H", "content-type: application/json", "-H",
       "authorization: Bearer sk-curl", "--data-binary",
       R"({"model":"e2e-model","messages":[{"role":"user","content":"Design a plugin system"}]})",
       url},
      30s);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, kWholeAnswer);

  const testing::CommandResult streamed = testing::run_command(
      {"curl", "-sS", "-N", "--fail-with-body", GetParam(), "-H", "content-type: application/json",
       "--data-binary",
       R"({"model":"e2e-model","stream":true,"messages":[{"role":"user","content":"hi"}]})", url},
      30s);
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
  std::string expected;
  for (const std::string& chunk : stream_chunks()) expected += chunk;
  EXPECT_EQ(streamed.out, expected);

  const auto sent = deployment.upstream().requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_NE(sent[0].header("authorization"), nullptr);
  EXPECT_EQ(*sent[0].header("authorization"), "Bearer sk-curl");
  EXPECT_EQ(sent[1].header("authorization"), nullptr);

  const server::RequestStats stats = deployment.proxy().state().stats->snapshot();
  EXPECT_EQ(stats.remote_requests, 1u);
  EXPECT_EQ(stats.remote_input_tokens, 11u);
  EXPECT_EQ(stats.stream_requests, 1u);
  EXPECT_EQ(stats.stream_input_tokens, 9u);
  EXPECT_EQ(stats.stream_output_tokens, 3u);
}

TEST(OpenAiSdk, WholeStreamedAndErrorAnswers) {
  if (!sdk_installed()) GTEST_SKIP() << "the openai package is not installed in tests/e2e";
  Deployment deployment;
  ASSERT_TRUE(deployment.proxy().ok()) << deployment.proxy().failure();

  const testing::CommandResult run = testing::run_command(
      {"node", (e2e_dir() / "openai_sdk_check.mjs").string(), deployment.proxy().url("/v1")}, 120s);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "OK\n");

  const auto sent = deployment.upstream().requests();
  ASSERT_EQ(sent.size(), 4u);
  for (const RecordedRequest& request : sent) {
    SCOPED_TRACE(request.body);
    EXPECT_EQ(request.target, "/v1/chat/completions");
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), "Bearer sk-e2e-key");
    // The SDK's own headers go on to the upstream as the SDK sent them.
    ASSERT_NE(request.header("x-stainless-lang"), nullptr);
    EXPECT_EQ(*request.header("x-stainless-lang"), "js");
    EXPECT_EQ(request.header("x-vestigar-bypass"), nullptr);
  }
  EXPECT_NE(sent[2].body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
            std::string::npos)
      << sent[2].body;

  const server::RequestStats stats = deployment.proxy().state().stats->snapshot();
  EXPECT_EQ(stats.remote_requests, 1u);
  EXPECT_EQ(stats.bypass_requests, 2u);
  EXPECT_EQ(stats.remote_input_tokens, 22u);
  EXPECT_EQ(stats.remote_output_tokens, 8u);
  EXPECT_EQ(stats.stream_requests, 1u);
  EXPECT_EQ(stats.stream_input_tokens, 9u);
  EXPECT_EQ(stats.stream_output_tokens, 3u);
  EXPECT_EQ(deployment.proxy().state().requests_processed->value(), 4u);
}

}  // namespace
}  // namespace vestigar

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Run on its own, the SDK check reports "skipped" to ctest when the SDK is not installed.
  const std::string filter = ::testing::GTEST_FLAG(filter);
  if (filter.starts_with("OpenAiSdk") && !vestigar::sdk_installed()) {
    std::puts("the openai package is not installed in tests/e2e: skipped");
    return 77;
  }
  const int status = RUN_ALL_TESTS();
  // A filter that selects nothing would otherwise pass without checking anything.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::puts("no test matches the filter");
    return 1;
  }
  return status;
}
