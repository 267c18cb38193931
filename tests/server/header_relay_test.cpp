#include "server/header_relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestigar::server {
namespace {

std::vector<std::string> names_of(const net::Headers& headers) {
  std::vector<std::string> names;
  for (const net::Header& header : headers) names.push_back(header.name);
  return names;
}

TEST(UpstreamRequestHeaders, EndToEndHeadersPassInArrivalOrder) {
  struct Case {
    const char* name;
    net::Headers client;
    net::Headers want;
  };
  const std::vector<Case> cases = {
      {"end-to-end headers keep name, value, order and repeats",
       {{"openai-organization", "org-1"},
        {"accept", "application/json"},
        {"x-session-affinity", "s-42"},
        {"x-repeated", "a"},
        {"x-repeated", "b"},
        {"x-empty", ""},
        {"user-agent", "OpenAI/JS 6.30.1"}},
       {{"openai-organization", "org-1"},
        {"accept", "application/json"},
        {"x-session-affinity", "s-42"},
        {"x-repeated", "a"},
        {"x-repeated", "b"},
        {"x-empty", ""},
        {"user-agent", "OpenAI/JS 6.30.1"}}},
      {"hop-by-hop, body, host and own headers stay behind",
       {{"host", "127.0.0.1:8080"},
        {"connection", "keep-alive"},
        {"keep-alive", "timeout=5"},
        {"te", "trailers"},
        {"trailer", "x-digest"},
        {"transfer-encoding", "chunked"},
        {"upgrade", "h2c"},
        {"http2-settings", "AAMAAABkAAQAoAAAAAIAAAAA"},
        {"proxy-authorization", "Basic cDpx"},
        {"proxy-connection", "keep-alive"},
        {"content-length", "120"},
        {"content-type", "application/json; charset=utf-8"},
        {"content-encoding", "identity"},
        {"accept-encoding", "gzip, br"},
        {"expect", "100-continue"},
        {"x-vestigar-bypass", "true"},
        {"X-Vestigar-Trace", "1"},
        {":authority", "127.0.0.1:8080"},
        {"openai-project", "proj-1"}},
       {{"openai-project", "proj-1"}}},
      {"headers named by connection are hop-by-hop too, in any case and spacing",
       {{"connection", "close, X-Hop-One ,x-hop-two"},
        {"connection", "x-hop-three"},
        {"x-hop-one", "1"},
        {"x-hop-two", "2"},
        {"x-hop-three", "3"},
        {"x-hop-four", "4"}},
       {{"x-hop-four", "4"}}},
      {"the first authorization goes on when it is visible ASCII and tabs",
       {{"authorization", "Bearer tok\ten"}, {"authorization", "Bearer second"}},
       {{"authorization", "Bearer tok\ten"}}},
      {"an authorization with another byte counts as absent, also for later ones",
       {{"authorization", "Bearer caf\xc3\xa9"}, {"authorization", "Bearer second"}},
       {}},
      {"a long authorization is checked to its last byte",
       {{"authorization", "Bearer sk-proj-0123456789abcdef\tABCDEFGHIJKLMNOPQRSTUVWXYZ~"}},
       {{"authorization", "Bearer sk-proj-0123456789abcdef\tABCDEFGHIJKLMNOPQRSTUVWXYZ~"}}},
      {"a DEL deep in a long authorization makes it absent",
       {{"authorization", "Bearer sk-proj-0123456789abcdefABCDEFGHIJKLMNOP\x7f"}},
       {}},
      {"a control byte deep in a long authorization makes it absent",
       {{"authorization",
         "Bearer sk-proj-0123456789abcdef\x1f"
         "0123456789abcdef"}},
       {}},
      {"values that would break the outbound head are dropped",
       {{"x-split", "a\r\nx-injected: 1"},
        {"x-nul", std::string("a\0b", 3)},
        {"x-ok", "caf\xc3\xa9"}},
       {{"x-ok", "caf\xc3\xa9"}}},
      {"CR, LF and NUL are found anywhere in long values; bytes next to them pass",
       {{"x-lf-late", "0123456789abcdef\nx-injected: 1"},
        {"x-cr-last", "0123456789abcdef\r"},
        {"x-nul-tail", std::string("0123456789\0", 11)},
        {"x-nul-early", std::string("012") + '\0' + "456789abc"},
        {"x-near", "\x01\x09\x0b\x0c\x0e\x8a\x8d\x80 \xff\x0b\x0c\x0e\x0f\x1a\x1d"}},
       {{"x-near", "\x01\x09\x0b\x0c\x0e\x8a\x8d\x80 \xff\x0b\x0c\x0e\x0f\x1a\x1d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const net::Headers got = upstream_request_headers(c.client);
    ASSERT_EQ(names_of(got), names_of(c.want));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].value, c.want[i].value);
  }
}

TEST(RelayedAnswerHeaders, RetryRateLimitAndIdHeadersAreAppendedInUpstreamOrder) {
  const net::Headers upstream = {
      {"content-type", "text/html"},
      {"x-ratelimit-remaining-tokens", "0"},
      {"retry-after", "7"},
      {"set-cookie", "a=b"},
      {"Retry-After-Ms", "7000"},
      {"x-should-retry", "false"},
      {"server", "fake"},
      {"x-request-id", "req-1"},
      {"x-ratelimit-limit-requests", "60"},
      {"x-ratelimit", "no suffix"},
      {"openai-processing-ms", "12"},
      {"openai-version", "2020-10-01"},
      {"openai-organization", "org-1"},
      {"x-request-id", "req-2"},
      {"content-length", "10"},
      {"connection", "close"},
  };
  net::Headers out = {{"content-type", "application/json"}};
  append_relayed_answer_headers(upstream, out);
  const net::Headers want = {
      {"content-type", "application/json"},
      {"x-ratelimit-remaining-tokens", "0"},
      {"retry-after", "7"},
      {"retry-after-ms", "7000"},
      {"x-should-retry", "false"},
      {"x-request-id", "req-1"},
      {"x-ratelimit-limit-requests", "60"},
      {"openai-processing-ms", "12"},
      {"openai-version", "2020-10-01"},
      {"x-request-id", "req-2"},
  };
  ASSERT_EQ(names_of(out), names_of(want));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].value, want[i].value);
}

}  // namespace
}  // namespace vestigar::server
