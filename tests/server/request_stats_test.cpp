#include "server/request_stats.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace vestigar::server {
namespace {

config::Config test_config() {
  config::Config config;
  config.server.upstream_url = "https://up.example/v1";
  config.llm.endpoint = "http://127.0.0.1:8081/v1/chat/completions";
  return config;
}

TEST(StatsDocument, FreshProcessHasEveryCounterAtZero) {
  SharedStats stats;
  EXPECT_EQ(stats_document(test_config(), 0, stats.snapshot()),
            R"({"image_pipeline_enabled":true,"local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions","per_model":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,)"
            R"("stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,)"
            R"("total_tokens":0},"requests_processed":0,"tool_execution_enabled":true,)"
            R"("upstream":"https://up.example/v1"})");
}

TEST(StatsDocument, UpdatesLandInTheirCountersAndSums) {
  SharedStats stats;
  stats.record_local(12);
  stats.record_bypass("m", 10, 5);
  stats.record_stream_start("m");
  stats.record_stream_usage("m", 7, 3);
  stats.record_remote("b", 10, 5);
  stats.record_stream_mid_error();
  config::Config config = test_config();
  config.image_pipeline.enabled = false;
  EXPECT_EQ(
      stats_document(config, 6, stats.snapshot()),
      R"({"image_pipeline_enabled":false,"local":{"input_tokens_estimated":12,"requests":1},)"
      R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions","per_model":{)"
      R"("b":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":15},)"
      R"("m":{"input_tokens":17,"output_tokens":8,"requests":1,"stream_requests":1,"total_tokens":25}},)"
      R"("remote":{"bypass_requests":1,"input_tokens":20,"output_tokens":10,"requests":1,)"
      R"("stream_input_tokens":7,"stream_mid_errors":1,"stream_output_tokens":3,)"
      R"("stream_requests":1,"total_input_tokens":27,"total_output_tokens":13,)"
      R"("total_tokens":40},"requests_processed":6,"tool_execution_enabled":true,)"
      R"("upstream":"https://up.example/v1"})");
}

TEST(StatsDocument, ModelNamesAreEscapedAndByteOrdered) {
  SharedStats stats;
  stats.record_stream_start("z\"q\\");
  stats.record_stream_start("B");
  stats.record_stream_start("a");
  const std::string doc = stats_document(test_config(), 0, stats.snapshot());
  const auto b = doc.find(R"("B":)");
  const auto a = doc.find(R"("a":)");
  const auto z = doc.find(R"("z\"q\\":)");
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_LT(a, z);
}

TEST(StatsDocument, SumsWrapAroundLikeTheCounters) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  SharedStats stats;
  stats.record_bypass("m", kMax, 2);
  const std::string doc = stats_document(test_config(), 0, stats.snapshot());
  EXPECT_NE(doc.find(R"("total_tokens":1})"), std::string::npos) << doc;  // per model: max + 2
  EXPECT_NE(
      doc.find(
          R"("total_input_tokens":18446744073709551615,"total_output_tokens":2,"total_tokens":1})"),
      std::string::npos)
      << doc;
}

TEST(SharedStats, CountersAreExactUnderConcurrency) {
  SharedStats stats;
  SharedCounter processed;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string model = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kPerThread; ++i) {
        processed.increment();
        stats.record_remote(model, 2, 3);
        stats.record_stream_start(model);
        stats.record_stream_usage(model, 1, 1);
        stats.record_local(1);
        if (i % 100 == 0) (void)stats.snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const RequestStats s = stats.snapshot();
  constexpr std::uint64_t kTotal = kThreads * kPerThread;
  EXPECT_EQ(processed.value(), kTotal);
  EXPECT_EQ(s.remote_requests, kTotal);
  EXPECT_EQ(s.remote_input_tokens, 2 * kTotal);
  EXPECT_EQ(s.remote_output_tokens, 3 * kTotal);
  EXPECT_EQ(s.stream_requests, kTotal);
  EXPECT_EQ(s.stream_input_tokens, kTotal);
  EXPECT_EQ(s.local_requests, kTotal);
  EXPECT_EQ(s.per_model.at("even").requests, kTotal / 2);
  EXPECT_EQ(s.per_model.at("odd").stream_requests, kTotal / 2);
  EXPECT_EQ(s.per_model.at("odd").input_tokens, (2 + 1) * kTotal / 2);
}

}  // namespace
}  // namespace vestigar::server
