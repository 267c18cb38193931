/*
 * Checks the text form of HTTP statuses: status_with_reason puts a placeholder where no phrase
 * exists, while status_reason returns an empty string there.
 */
#include "net/status_reason.hpp"

#include <gtest/gtest.h>

namespace vestigar::net {
namespace {

TEST(StatusWithReason, NumberAndStandardPhrase) {
  const struct {
    unsigned status;
    const char* want;
  } cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_with_reason(c.status), c.want);
  }
}

// Empty is the sign for "no phrase", also for 1000, which has more than three digits, so callers
// can test it without comparing placeholder text.
TEST(StatusReason, EmptyOnlyForNonStandardStatuses) {
  EXPECT_EQ(status_reason(418), "I'm a teapot");
  EXPECT_TRUE(status_reason(419).empty());
  EXPECT_TRUE(status_reason(1000).empty());
}

}  // namespace
}  // namespace vestigar::net
