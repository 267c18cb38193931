#include "server/fixed_answers.hpp"

#include <gtest/gtest.h>

namespace vestigar::server {
namespace {

TEST(FixedAnswers, HealthAndModelBodiesAreExact) {
  EXPECT_EQ(health_body(), R"({"service":"vestigar","status":"healthy","version":"0.1.0"})");
  EXPECT_EQ(
      models_body("qwen"),
      R"({"data":[{"created":1700000000,"id":"qwen","object":"model","owned_by":"vestigar"}],"object":"list"})");
  EXPECT_EQ(
      models_body("a\"b\\c"),
      R"({"data":[{"created":1700000000,"id":"a\"b\\c","object":"model","owned_by":"vestigar"}],"object":"list"})");
}

}  // namespace
}  // namespace vestigar::server
