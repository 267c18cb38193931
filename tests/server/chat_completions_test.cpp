// /v1/chat/completions through a real proxy on a loopback port, driven by curl over HTTP/1.1 and
// HTTP/2 prior knowledge, with a fake upstream and a fake local model endpoint.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/curl_child.hpp"
#include "support/curl_post.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_records.hpp"
#include "support/run_command.hpp"
#include "support/running_proxy.hpp"

extern char** environ;

namespace vestigar::server {
namespace {

using namespace std::chrono_literals;
using test::CurlChild;
using test::FakeHttpServer;
using test::Reply;

using test::HttpAnswer;
using test::parse_curl_output;
using test::Protocol;

// With prior knowledge curl speaks HTTP/2 from the first byte, without an upgrade from HTTP/1.1.
// The proxy's one cleartext port therefore has to recognise both protocols.
std::string curl_flag(Protocol protocol) {
  return protocol == Protocol::Http1 ? "--http1.1" : "--http2-prior-knowledge";
}

// A chat completion document in the form a completion endpoint answers it; `content` is text.
std::string completion_document(std::string_view content) {
  // Only quotes and backslashes are escaped, so the content must not hold line breaks or other
  // control characters, which would make the document invalid JSON.
  std::string escaped;
  for (const char c : content) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"id":"local-1","object":"chat.completion","created":1,"model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         escaped +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// The classification is itself JSON carried as text inside the completion, hence the escaping
// above. The confidence is inserted without quotes and must be written as a JSON number.
std::string classification(std::string_view intent, std::string_view confidence) {
  return completion_document(R"({"intent":")" + std::string(intent) + R"(","confidence":)" +
                             std::string(confidence) + R"(,"reasoning":"test"})");
}

// The client's request as a client may write it (blanks, its own key order) and as the proxy
// writes it upstream (declared key order, compact).
constexpr std::string_view kClientBody =
    R"({ "messages": [ {"content": "design a cache layer", "role": "user"} ], "model": "m-1", "temperature": 0.5 })";
constexpr std::string_view kUpstreamBody =
    R"({"model":"m-1","messages":[{"role":"user","content":"design a cache layer"}],"temperature":0.5})";

// Has no stream_options, so a test can see the proxy add them. The text "hi" is also the 2 in the
// body_bytes field of the failure record.
constexpr std::string_view kStreamClientBody =
    R"({"model":"m-s","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Each test runs once for each protocol with a new proxy, two fake servers and a log recorder.
// SetUp starts the proxy with default limits; a test that needs another timeout, upstream or size
// limit calls start_proxy again before sending anything, which replaces the proxy.
class ChatCompletionsTest : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override { start_proxy(); }

  void start_proxy(std::uint64_t upstream_timeout_secs = 120,
                   std::optional<std::string> upstream_url = std::nullopt,
                   std::optional<std::uint64_t> max_response_bytes = std::nullopt) {
    // The old proxy goes first, so two are never alive together and the stats helpers below read
    // only the new one.
    proxy_.reset();
    config::Config config;
    // Port 0 lets the system choose a free port, so tests can run side by side. proxy_->url()
    // supplies the chosen one.
    config.server.bind = "127.0.0.1:0";
    // The base URL ends in /v1 and the proxy appends the rest: the upstream sees
    // /v1/chat/completions as its target.
    config.server.upstream_url = upstream_url.value_or(upstream_.url("/v1"));
    config.server.upstream_timeout_secs = upstream_timeout_secs;
    if (max_response_bytes) config.server.max_response_bytes = *max_response_bytes;
    config.llm.endpoint = local_.url("/v1/chat/completions");
    config.llm.model = "local-model";
    config.llm.timeout_secs = 5;
    proxy_ = std::make_unique<testing::RunningProxy>(std::move(config));
    ASSERT_TRUE(proxy_->ok()) << proxy_->failure();
  }

  // Sends one request with curl and returns status, headers and body together with curl's exit
  // code. The body goes through standard input with --data-binary, so it arrives unchanged and may
  // be megabytes long. An empty "Expect:" keeps curl from waiting for a 100 Continue on large
  // bodies.
  HttpAnswer post(std::string_view body, const std::vector<std::string>& headers = {},
                  bool json_content_type = true) {
    std::vector<std::string> argv = {"curl",          "-sS", "-i", curl_flag(GetParam()),
                                     "--max-time",    "30",  "-X", "POST",
                                     "--data-binary", "@-",  "-H", "Expect:"};
    argv.push_back("-H");
    // A header name with nothing after the colon makes curl leave out its own default, which for
    // posted data would be a form type. Callers passing false can then supply their own type or
    // none.
    argv.push_back(json_content_type ? "content-type: application/json" : "content-type:");
    for (const std::string& header : headers) {
      argv.push_back("-H");
      argv.push_back(header);
    }
    argv.push_back(proxy_->url("/v1/chat/completions"));
    // The 40 s limit lies above curl's own 30 s, so a stuck transfer normally ends with curl's
    // exit code and message and not with a killed process.
    const testing::CommandResult result = testing::run_command(argv, 40s, std::string(body));
    HttpAnswer answer = parse_curl_output(result.out);
    // Kept apart from the status: a broken transfer shows up here even when a complete 200 head
    // was received.
    answer.curl_exit = result.exit_code;
    answer.curl_error = result.err;
    return answer;
  }

  RequestStats stats() const { return proxy_->state().stats->snapshot(); }
  std::uint64_t processed() const { return proxy_->state().requests_processed->value(); }

  // Members are destroyed in reverse order, so the proxy stops first, while both servers and the
  // log recorder still exist.
  test::LogRecords logs_;
  FakeHttpServer upstream_;
  FakeHttpServer local_;
  std::unique_ptr<testing::RunningProxy> proxy_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, ChatCompletionsTest,
                         ::testing::Values(Protocol::Http1, Protocol::H2c),
                         [](const auto& param_info) {
                           return test::protocol_name(param_info.param);
                         });

// Both remote routes must behave alike towards client and upstream; only the logged route name
// differs. The answer is relayed as it came, while the request is written anew by the proxy.
TEST_P(ChatCompletionsTest, RemoteRoutesForwardTheRequestAndRelayTheAnswer) {
  struct Case {
    const char* name;
    const char* intent;
  };
  const std::string answer =
      R"({"id":"up","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})";
  std::uint64_t forwarded = 0;
  for (const Case& c : {Case{"remote_only", "ARCHITECTURE"}, Case{"local_then_remote", "DEBUG"}}) {
    SCOPED_TRACE(c.name);
    local_.enqueue(Reply::json(200, classification(c.intent, "0.95")));
    upstream_.enqueue(Reply::json(200, answer).with_header("x-request-id", "req-123"));
    // The tab inside the token checks that a legal but unusual header value passes through
    // unchanged.
    const HttpAnswer got = post(kClientBody, {"Authorization: Bearer tok\ten", "x-custom: 1"});
    ++forwarded;

    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, answer);
    ASSERT_NE(got.header("content-type"), nullptr);
    EXPECT_EQ(*got.header("content-type"), "application/json");
    ASSERT_NE(got.header("x-vestigar-request-id"), nullptr);
    // A routed answer carries the upstream's x-request-id under the proxy's own header name.
    EXPECT_EQ(*got.header("x-vestigar-request-id"), "req-123");

    ASSERT_EQ(upstream_.requests().size(), forwarded);
    const test::RecordedRequest sent = upstream_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    // Compared with the proxy's form, not the client's: same values, but declared key order and no
    // blanks.
    EXPECT_EQ(sent.body, kUpstreamBody);
    ASSERT_NE(sent.header("authorization"), nullptr);
    EXPECT_EQ(*sent.header("authorization"), "Bearer tok\ten");
    ASSERT_NE(sent.header("content-type"), nullptr);
    EXPECT_EQ(*sent.header("content-type"), "application/json");
    ASSERT_NE(sent.header("x-custom"), nullptr);
    EXPECT_EQ(*sent.header("x-custom"), "1");

    EXPECT_EQ(logs_.messages_starting("Intent: ").back(),
              std::string("Intent: ") + c.intent + ", Route: " + c.name + ", Local: false");
  }
  // Two answers of 10 input and 5 output tokens each give 20 and 10. Tokens are taken from the
  // upstream's usage object and not estimated.
  const RequestStats after = stats();
  EXPECT_EQ(after.remote_requests, 2u);
  EXPECT_EQ(after.remote_input_tokens, 20u);
  EXPECT_EQ(after.remote_output_tokens, 10u);
  EXPECT_EQ(after.per_model.at("m-1").requests, 2u);
  EXPECT_EQ(after.bypass_requests, 0u);
  EXPECT_EQ(processed(), 2u);
  EXPECT_EQ(logs_.messages_starting("Chat completion request: ").back(),
            "Chat completion request: model=m-1, messages=1, stream=false, bypass=false");
}

// A local route never contacts the upstream. The proxy builds a complete chat completion itself,
// with token counts estimated from the lengths of the texts.
TEST_P(ChatCompletionsTest, LocalRouteAnswersItselfWithTheEstimate) {
  local_.respond_with(Reply::json(200, classification("SHELL", "0.95")));
  // Texts of 10, 3 and 17 bytes: 2 + 0 + 4.
  const HttpAnswer got = post(
      R"({"model":"client-model","messages":[{"role":"system","content":"0123456789"},{"role":"assistant","content":"abc"},{"role":"user","content":[{"type":"text","text":"list the"},{"type":"text","text":"files..."}]}]})");
  ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
  EXPECT_EQ(got.status, 200u);
  ASSERT_NE(got.header("content-type"), nullptr);
  EXPECT_EQ(*got.header("content-type"), "application/json");
  // Fixes the alphabetical key order as well as the values. The model is the configured local one,
  // not the client's. The fixed sentence has 33 bytes, so it counts as 33/4 = 8 tokens, and 6 + 8
  // gives the total of 14.
  const std::regex shape(
      R"re(\{"choices":\[\{"finish_reason":"stop","index":0,"message":\{"content":"Task handled locally by VESTIGAR\.","role":"assistant"\}\}\],"created":(\d+),"id":"vestigar-local","model":"local-model","object":"chat\.completion","usage":\{"completion_tokens":8,"prompt_tokens":6,"total_tokens":14\}\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(got.body, match, shape)) << got.body;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The creation time must be in seconds and close to now; a minute of slack allows for a slow
  // machine.
  EXPECT_LE(std::abs(std::stoll(match[1]) - now), 60);

  EXPECT_TRUE(upstream_.requests().empty());
  const RequestStats after = stats();
  EXPECT_EQ(after.local_requests, 1u);
  EXPECT_EQ(after.local_input_tokens_estimated, 6u);
  // Local answers appear in the local counters only and create no entry for the client's model.
  EXPECT_TRUE(after.per_model.empty());
  EXPECT_EQ(processed(), 1u);
}

// Only the word "true" switches the bypass on, in any letter case; "1" and "yes" go through the
// pipeline as usual. The upstream's 502 is relayed with its own body, but the content type is
// always sent as application/json.
TEST_P(ChatCompletionsTest, BypassHeaderSkipsThePipelineInAnyLetterCaseOnly) {
  struct Case {
    const char* value;
    bool bypass;
  };
  for (const Case& c :
       {Case{"TRUE", true}, Case{"tRuE", true}, Case{"1", false}, Case{"yes", false}}) {
    SCOPED_TRACE(c.value);
    // Queued for the bypass rows too, where nobody fetches it. The leftovers do no harm because
    // each queued classification is the same.
    local_.enqueue(Reply::json(200, classification("ARCHITECTURE", "0.95")));
    upstream_.enqueue(
        Reply::respond(502, "<html>bad gateway</html>", {{"content-type", "text/html"}})
            .with_header("x-request-id", "req-9"));
    const std::size_t local_before = local_.requests().size();
    const std::uint64_t bypass_before = stats().bypass_requests;
    const HttpAnswer got = post(kClientBody, {std::string("x-vestigar-bypass: ") + c.value});
    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(got.status, 502u);
    EXPECT_EQ(got.body, "<html>bad gateway</html>");
    ASSERT_NE(got.header("content-type"), nullptr);
    EXPECT_EQ(*got.header("content-type"), "application/json");
    EXPECT_EQ(upstream_.requests().back().body, kUpstreamBody);
    // The bypass header is addressed to the proxy and is not passed on.
    EXPECT_EQ(upstream_.requests().back().header("x-vestigar-bypass"), nullptr);
    if (c.bypass) {
      EXPECT_EQ(local_.requests().size(), local_before);
      EXPECT_EQ(stats().bypass_requests, bypass_before + 1);
      // Without the pipeline the answer does not get the proxy's request id header, although the
      // upstream sent an id.
      EXPECT_EQ(got.header("x-vestigar-request-id"), nullptr);
    } else {
      EXPECT_EQ(local_.requests().size(), local_before + 1);
      EXPECT_EQ(stats().bypass_requests, bypass_before);
      // Routed, but the HTML body is not JSON: relayed without counting.
      EXPECT_NE(got.header("x-vestigar-request-id"), nullptr);
    }
  }
  // The two bypassed requests count even though their bodies are HTML. The two routed ones do not,
  // so the model's total is 2 and not 4.
  const RequestStats after = stats();
  EXPECT_EQ(after.bypass_requests, 2u);
  EXPECT_EQ(after.remote_requests, 0u);
  EXPECT_EQ(after.per_model.at("m-1").requests, 2u);
  EXPECT_EQ(after.remote_input_tokens, 0u);
}

// The limit covers answers that are collected before being relayed. A body of exactly 65536 bytes
// passes and 65537 fails, whatever status the upstream gave, since the client then gets the
// proxy's own 502 instead.
TEST_P(ChatCompletionsTest, WholeAnswersOverTheLimitAreCutOffWith502) {
  constexpr std::size_t kLimit = 64 * 1024;
  start_proxy(120, std::nullopt, kLimit);
  const std::string cut_off =
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream )"
      R"(response: response body exceeds 65536 bytes"}})";
  const std::string fits(kLimit, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string bypass;
    unsigned status;
    std::string body;
  };
  // The chunked body announces no length, so the limit has to be applied while reading and not
  // from a header. The error row shows that an upstream 500 is replaced by 502 as well.
  const std::vector<Case> cases = {
      {"exactly the limit", Reply::respond(200, fits), "true", 200, fits},
      {"one byte over", Reply::respond(200, fits + "x"), "true", 502, cut_off},
      {"an error answer over the limit", Reply::respond(500, fits + "x"), "true", 502, cut_off},
      {"a chunked body far over the limit", Reply::stream(64 * kLimit), "true", 502, cut_off},
      {"routed and over the limit", Reply::respond(200, fits + "x"), "false", 502, cut_off},
  };
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.respond_with(c.reply);
    const RequestStats before = stats();
    const HttpAnswer got = post(kClientBody, {"x-vestigar-bypass: " + c.bypass});
    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(got.status, c.status);
    // Compares inside EXPECT_TRUE so that a failure prints the size and the first 200 bytes, not
    // two bodies of 64 KiB.
    EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes: " << got.body.substr(0, 200);
    if (c.status == 502) {
      // Nothing was relayed, so nothing is counted.
      EXPECT_EQ(stats().bypass_requests, before.bypass_requests);
      EXPECT_EQ(stats().remote_requests, before.remote_requests);
    }
  }
  // Streamed answers are relayed as they come and are not limited.
  upstream_.respond_with(Reply::stream(4 * kLimit));
  // Four times the limit, 262144 bytes, arrives complete.
  const HttpAnswer streamed = post(kStreamClientBody);
  ASSERT_EQ(streamed.curl_exit, 0) << streamed.curl_error;
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_EQ(streamed.body.size(), 4 * kLimit);
}

// Counting on the routed road depends on the body and not on the status: a 429 with JSON counts, a
// 200 with plain words does not. A bypassed request counts either way. Tokens must be JSON
// integers, so 10.0 adds 0 while the request itself still counts.
TEST_P(ChatCompletionsTest, UpstreamAnswersAreRelayedAndCountedByTheirBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::string bypass;
    std::uint64_t remote_requests;
    std::uint64_t bypass_requests;
    std::uint64_t input_tokens;
  };
  const std::vector<Case> cases = {
      {"429 with a JSON error", Reply::json(429, R"({"error":{"message":"slow down"}})"), "", 1, 0,
       0},
      {"not JSON", Reply::respond(200, "plain words"), "", 0, 0, 0},
      {"fractional tokens",
       Reply::json(200, R"({"usage":{"prompt_tokens":10.0,"completion_tokens":2}})"), "", 1, 0, 0},
      {"bypass and not JSON", Reply::respond(200, "plain words"), "true", 0, 1, 0},
      {"bypass with usage",
       Reply::json(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"), "true", 0, 1, 3},
  };
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestStats before = stats();
    upstream_.enqueue(c.reply);
    std::vector<std::string> headers;
    // An empty field means the header is not sent at all.
    if (!c.bypass.empty()) headers.push_back("x-vestigar-bypass: " + c.bypass);
    const HttpAnswer got = post(kClientBody, headers);
    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(got.status, c.reply.status);
    EXPECT_EQ(got.body, c.reply.body);
    // The counters run on through all rows, so each row is judged by the difference it makes.
    const RequestStats after = stats();
    EXPECT_EQ(after.remote_requests - before.remote_requests, c.remote_requests);
    EXPECT_EQ(after.bypass_requests - before.bypass_requests, c.bypass_requests);
    EXPECT_EQ(after.remote_input_tokens - before.remote_input_tokens, c.input_tokens);
  }
}

// A failed connection gives the client the same 502 on both roads, but only the routed one logs a
// failure record. No request reaches the usage counters, while the processed counter still grows
// to 2, since it counts requests taken in and not answers.
TEST_P(ChatCompletionsTest, UnreachableUpstreamGives502AndOneRecordOnTheRoutedRoad) {
  start_proxy(120, "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/v1");
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  for (const bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "bypass" : "routed");
    // Records pile up during the test, so the second round, the bypass, must leave this count
    // unchanged.
    const std::size_t records_before = logs_.messages_starting("Non-stream connect failed").size();
    const HttpAnswer got =
        post(kClientBody, bypass ? std::vector<std::string>{"x-vestigar-bypass: true"}
                                 : std::vector<std::string>{});
    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(got.status, 502u);
    EXPECT_TRUE(got.body.starts_with(
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
        << got.body;
    const auto records = logs_.messages_starting("Non-stream connect failed");
    EXPECT_EQ(records.size(), records_before + (bypass ? 0 : 1));
    if (!bypass) {
      ASSERT_FALSE(records.empty());
      // The ~20 is the length of the message text "design a cache layer", not that of the JSON
      // around it. connect=true with timeout=false marks a refused connection.
      EXPECT_TRUE(std::regex_search(
          records.back(),
          std::regex(
              R"(^Non-stream connect failed \(model=m-1 elapsed=\d+\.\ds body_bytes=~20 connect=true timeout=false\): .+)")))
          << records.back();
    }
  }
  const RequestStats after = stats();
  EXPECT_EQ(after.remote_requests, 0u);
  EXPECT_EQ(after.bypass_requests, 0u);
  EXPECT_EQ(processed(), 2u);
}

// The upstream accepts the request and stays silent. With a limit of one second the proxy gives up
// long before curl does, so the client gets a proper 502 and not a cut connection.
TEST_P(ChatCompletionsTest, SilentUpstreamTimesOutWithTheTimeoutFlag) {
  start_proxy(1);
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  upstream_.respond_with(Reply::hang());
  const HttpAnswer got = post(kClientBody);
  EXPECT_EQ(got.status, 502u);
  const auto records = logs_.messages_starting("Non-stream connect failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("timeout=true"), std::string::npos) << records[0];
}

// The head arrives and the body breaks off. The proxy collects a whole answer before it sends one,
// so it can still turn this into a 502; the message says "read" where a failed connection says
// "call".
TEST_P(ChatCompletionsTest, BodyCutByUpstreamIsAReadFailure) {
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  upstream_.respond_with(Reply::close_mid_body(R"({"usage":)", 100));
  const HttpAnswer got = post(kClientBody);
  EXPECT_EQ(got.status, 502u);
  EXPECT_TRUE(got.body.find("Upstream error: Failed to read upstream response: ") !=
              std::string::npos)
      << got.body;
  EXPECT_EQ(stats().remote_requests, 0u);
}

// Each kind of bad body has its own status: 415 for the content type, 400 for text that is not
// JSON, 422 for JSON of the wrong shape, 413 for too many bytes. These answers are plain text and
// not the JSON error object used for upstream errors.
TEST_P(ChatCompletionsTest, MalformedBodiesAreRejectedBeforeCounting) {
  struct Case {
    const char* name;
    std::string body;
    bool json_content_type;
    std::vector<std::string> headers;
    unsigned status;
    std::string text_prefix;
  };
  // A valid body in the content type rows, so the header alone causes the 415.
  const std::string valid = std::string(kClientBody);
  const std::vector<Case> cases = {
      {"no content type",
       valid,
       false,
       {},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain",
       valid,
       false,
       {"content-type: text/plain"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"json-like but not json",
       valid,
       false,
       {"content-type: application/jsonx"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"syntax", R"({"model":)", true, {}, 400, "Failed to parse the request body as JSON: "},
      {"missing model",
       R"({"messages":[]})",
       true,
       {},
       422,
       "Failed to deserialize the JSON body into the target type: "},
      {"unknown role",
       R"({"model":"m","messages":[{"role":"robot","content":"x"}]})",
       true,
       {},
       422,
       "Failed to deserialize the JSON body into the target type: "},
      {"3 MiB",
       R"({"model":"m","messages":[{"role":"user","content":")" +
           std::string(3 * 1024 * 1024, 'a') + R"("}]})",
       true,
       {},
       413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer got = post(c.body, c.headers, c.json_content_type);
    EXPECT_EQ(got.status, c.status) << got.curl_error << got.body;
    EXPECT_TRUE(got.body.starts_with(c.text_prefix)) << got.body;
    ASSERT_NE(got.header("content-type"), nullptr);
    EXPECT_EQ(*got.header("content-type"), "text/plain; charset=utf-8");
  }
  // Rejection comes before any work: the requests are not counted as processed and neither the
  // local model nor the upstream hears of them.
  EXPECT_EQ(processed(), 0u);
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_TRUE(local_.requests().empty());
}

// Letter case and parameters do not matter, and a type with the +json suffix is accepted too. The
// bypass keeps the local model out of it.
TEST_P(ChatCompletionsTest, JsonMediaTypesWithParametersAreAccepted) {
  for (const char* type : {"Application/JSON; charset=utf-8", "application/vnd.api+json"}) {
    SCOPED_TRACE(type);
    upstream_.enqueue(Reply::json(200, "{}"));
    const HttpAnswer got =
        post(kClientBody, {std::string("content-type: ") + type, "x-vestigar-bypass: true"}, false);
    EXPECT_EQ(got.status, 200u);
  }
  EXPECT_EQ(processed(), 2u);
}

// The chunk borders are awkward on purpose: one cuts the word "usage" in two, and the second chunk
// mixes CRLF with a comment line. Usage can only be counted by joining text across chunks, while
// the client must still get the bytes exactly as sent.
TEST_P(ChatCompletionsTest, StreamIsRelayedByteForByteAndUsageCounted) {
  const std::vector<std::string> chunks = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n: keep-alive\n\ndata: {\"us",
      "age\":{\"prompt_tokens\":7,\"completion_tokens\":3},\"choices\":[]}\n\n",
      "data: [DONE]\n\n"};
  std::string all;
  for (const std::string& chunk : chunks) all += chunk;
  upstream_.enqueue(Reply::chunked(chunks)
                        .with_header("x-request-id", "r")
                        .with_header("content-type", "text/event-stream"));

  // The bypass header does not matter for a streamed request.
  const HttpAnswer got = post(kStreamClientBody, {"x-vestigar-bypass: true"});
  ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, all);
  // The values below are read through the returned pointers, so a response without these headers
  // should stop the test first.
  ASSERT_GE(got.headers.size(), 3u);
  EXPECT_EQ(*got.header("content-type"), "text/event-stream");
  EXPECT_EQ(*got.header("cache-control"), "no-cache");
  EXPECT_EQ(*got.header("x-accel-buffering"), "no");
  // The upstream's request id is relayed as it came; only the routed road names it for itself.
  ASSERT_NE(got.header("x-request-id"), nullptr);
  EXPECT_EQ(*got.header("x-request-id"), "r");
  EXPECT_EQ(got.header("x-vestigar-request-id"), nullptr);

  ASSERT_EQ(upstream_.requests().size(), 1u);
  // The proxy adds stream_options with include_usage, because otherwise the upstream need not send
  // the usage that is counted below.
  EXPECT_EQ(
      upstream_.requests()[0].body,
      R"({"model":"m-s","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
  // Streamed requests are not classified, so the local model is never asked.
  EXPECT_TRUE(local_.requests().empty());

  const RequestStats after = stats();
  EXPECT_EQ(after.stream_requests, 1u);
  EXPECT_EQ(after.stream_input_tokens, 7u);
  EXPECT_EQ(after.stream_output_tokens, 3u);
  EXPECT_EQ(after.per_model.at("m-s").stream_requests, 1u);
  EXPECT_EQ(after.per_model.at("m-s").input_tokens, 7u);
  // The per-model entry keeps streamed and whole requests apart; a stream leaves the plain request
  // count at 0.
  EXPECT_EQ(after.per_model.at("m-s").requests, 0u);
  EXPECT_EQ(after.bypass_requests, 0u);
  EXPECT_EQ(after.stream_mid_errors, 0u);
  const auto complete = logs_.messages_starting("Stream complete");
  // One completion record for the stream, whose byte count is the sum of all chunks as relayed,
  // comment line and line ends included.
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      complete[0], std::regex("Stream complete \\(model=m-s elapsed=\\d+\\.\\ds bytes=" +
                              std::to_string(all.size()) + "\\)")))
      << complete[0];
}

// The proxy fills in stream_options only when the client gave none. A client that switches usage
// off keeps that choice, and an empty message list is forwarded as well.
TEST_P(ChatCompletionsTest, ClientStreamOptionsAreForwardedUnchanged) {
  upstream_.enqueue(Reply::chunked({"data: [DONE]\n\n"}));
  const HttpAnswer got =
      post(R"({"model":"m","stream":true,"stream_options":{"include_usage":false},"messages":[]})");
  ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(
      upstream_.requests()[0].body,
      R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":false}})");
  EXPECT_EQ(logs_.messages_starting("Chat completion request: ").back(),
            "Chat completion request: model=m, messages=0, stream=true, bypass=false");
}

// The error status and body pass through unchanged, but the content type is still that of an event
// stream, although the upstream said application/json. The proxy adds a log record and does not
// build an error of its own.
TEST_P(ChatCompletionsTest, StreamedNon2xxIsRelayedAsTheStream) {
  const std::string error_body = R"({"error":{"message":"bad key"}})";
  upstream_.enqueue(Reply::json(401, error_body));
  const HttpAnswer got = post(kStreamClientBody);
  ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
  EXPECT_EQ(got.status, 401u);
  EXPECT_EQ(got.body, error_body);
  EXPECT_EQ(*got.header("content-type"), "text/event-stream");
  const auto records = logs_.messages_starting("Stream upstream returned non-2xx");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "Stream upstream returned non-2xx: 401 Unauthorized (model=m-s)");
}

// Here a request counts once the stream is attempted, unlike whole answers, which count after they
// have been read. The failure is known before any byte went out, so the client can still get a 502
// with a JSON error.
TEST_P(ChatCompletionsTest, StreamToUnreachableUpstreamGives502AndStillCounts) {
  const std::string upstream_address = "127.0.0.1:" + std::to_string(FakeHttpServer::closed_port());
  start_proxy(120, "http://" + upstream_address + "/v1");
  const HttpAnswer got = post(kStreamClientBody);
  ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
  EXPECT_EQ(got.status, 502u);
  EXPECT_TRUE(got.body.starts_with(
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
      << got.body;
  const RequestStats after = stats();
  EXPECT_EQ(after.stream_requests, 1u);
  EXPECT_EQ(after.per_model.at("m-s").stream_requests, 1u);
  EXPECT_EQ(after.per_model.at("m-s").requests, 0u);
  const auto records = logs_.messages_starting("Stream connect failed");
  ASSERT_EQ(records.size(), 1u);
  // The ~2 is the length of the text "hi". Streams log two more flags, body and decode, and a
  // debug form of the error after the bar.
  EXPECT_TRUE(std::regex_search(
      records[0],
      std::regex(
          R"(^Stream connect failed \(model=m-s elapsed=\d+\.\ds body_bytes=~2 connect=true timeout=false body=false decode=false\): .+ \| debug: .+)")))
      << records[0];
  // The probe aims at the port the URL names.
  const std::string probe_record =
      "TCP probe " + upstream_address + " \u2192 unreachable: Connection refused (os error 111)";
  // The probe runs apart from the answer, so its record may come after the client is done; hence
  // the wait. 111 is Linux's number for a refused connection.
  EXPECT_TRUE(logs_.wait_for_message(probe_record, 10s))
      << ::testing::PrintToString(logs_.messages_starting("TCP probe"));
}

// The one-second limit covers the whole stream and not just the wait for the head. By then the 200
// and the first chunk are with the client, so the proxy cannot send a 502 and has to break the
// response off.
TEST_P(ChatCompletionsTest, StreamOutlivingTheUpstreamTimeoutEndsAsMidStreamTimeout) {
  start_proxy(1);
  auto gate = std::make_shared<test::ChunkGate>();
  upstream_.enqueue(Reply::chunked({"data: {\"a\":1}\n\n", "data: never\n\n"}, gate));
  // Lets only the first chunk out; the second stays behind the gate until the timeout has struck.
  gate->release(1);
  const HttpAnswer got = post(kStreamClientBody);
  // A clean end would look like a complete answer, so curl must report an error.
  EXPECT_NE(got.curl_exit, 0);
  EXPECT_EQ(got.body, "data: {\"a\":1}\n\n");
  const auto records = logs_.messages_starting("Stream mid-response disconnect");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("timeout=true"), std::string::npos) << records[0];
  EXPECT_EQ(stats().stream_mid_errors, 1u);
  gate->release_all();
}

// Sends the same token along each road, once with good answers and then with connection resets on
// two of them, because error records are where a header could slip into the log. The last request
// has a value the proxy does not accept.
TEST_P(ChatCompletionsTest, AuthorizationIsPassedOnButNeverLogged) {
  const std::string secret = "Bearer sk-very-secret-4711";
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  upstream_.respond_with(
      Reply::json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  post(kClientBody, {"authorization: " + secret});
  post(kClientBody, {"authorization: " + secret, "x-vestigar-bypass: true"});
  post(kStreamClientBody, {"authorization: " + secret});
  upstream_.respond_with(Reply::reset_without_answer());
  post(kClientBody, {"authorization: " + secret});
  post(kStreamClientBody, {"authorization: " + secret});
  // A byte above 126 makes the header count as absent.
  upstream_.respond_with(Reply::json(200, "{}"));
  // The bytes C3 A9 encode an accented letter. The request still goes through, only without the
  // authorization header.
  post(kClientBody, {"authorization: Bearer caf\xc3\xa9", "x-vestigar-bypass: true"});

  // A reset connection may be retried once by the client, so count loosely.
  const auto sent = upstream_.requests();
  // Six requests were posted, so six is the least that can have arrived.
  ASSERT_GE(sent.size(), 6u);
  // All but the last, which is the one with the unusable header and is checked separately.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    ASSERT_NE(sent[i].header("authorization"), nullptr);
    EXPECT_EQ(*sent[i].header("authorization"), secret);
  }
  EXPECT_EQ(sent.back().header("authorization"), nullptr);
  for (const test::RecordedRequest& request : local_.requests()) {
    EXPECT_EQ(request.header("authorization"), nullptr);
  }
  const auto records = logs_.all();
  // Makes sure there is something to search; with an empty log the loop below would pass without
  // checking anything.
  EXPECT_GT(records.size(), 10u);
  for (const test::LogRecord& record : records) {
    EXPECT_EQ(record.message.find("sk-very-secret"), std::string::npos) << record.message;
  }
}

// The three roads a client's request can take to the upstream, as this test drives them.
enum class Road { Routed, Bypass, Streamed };

struct RoadCase {
  const char* name;
  Road road;
};

constexpr RoadCase kRoads[] = {
    {"routed", Road::Routed}, {"bypass", Road::Bypass}, {"streamed", Road::Streamed}};

// header() returns a single value and so cannot reveal duplicates. Names are compared exactly, so
// callers must pass them in lower case, as the recorded headers have them.
std::size_t count_headers(const net::Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [name](const net::Header& h) { return h.name == name; }));
}

// Headers meant for the upstream must arrive on each road exactly once. Those that concern only
// one connection, the proxy's own ones and accept-encoding must be held back.
TEST_P(ChatCompletionsTest, ClientEndToEndHeadersReachTheUpstreamOnEveryRoad) {
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  upstream_.respond_with([](const test::RecordedRequest& request) {
    // Relies on the compact JSON the proxy writes: with a blank after the colon this search would
    // not find a streamed request.
    if (request.body.find(R"("stream":true)") != std::string::npos) {
      return Reply::chunked({"data: [DONE]\n\n"}, nullptr, 200,
                            {{"content-type", "text/event-stream"}});
    }
    return Reply::json(200, "{}");
  });
  // Names are written in mixed case here and expected in lower case below. The last two belong
  // together: Connection names x-hop, which makes that header valid for this one connection only.
  const std::vector<std::string> client_headers = {
      "Authorization: Bearer sk-h",
      "OpenAI-Organization: org-1",
      "openai-project: proj-1",
      "x-session-affinity: s-42",
      "Accept: application/json",
      "User-Agent: sdk-test/1.0",
      "x-empty;",  // curl's way to send an empty value
      "Keep-Alive: timeout=5",
      "TE: trailers",
      "Proxy-Authorization: Basic cDpx",
      "Accept-Encoding: gzip",
      "x-vestigar-trace: 1",
      "Connection: x-hop",
      "x-hop: 1",
  };
  struct Want {
    const char* name;
    const char* value;  // nullptr: must not arrive
  };
  const std::vector<Want> wants = {
      {"authorization", "Bearer sk-h"},
      {"openai-organization", "org-1"},
      {"openai-project", "proj-1"},
      {"x-session-affinity", "s-42"},
      {"accept", "application/json"},
      {"user-agent", "sdk-test/1.0"},
      {"x-empty", ""},
      {"content-type", "application/json"},
      {"host", nullptr},  // checked below: curl's own, for the upstream
      {"keep-alive", nullptr},
      {"te", nullptr},
      {"proxy-authorization", nullptr},
      {"accept-encoding", nullptr},
      {"x-vestigar-trace", nullptr},
      {"x-vestigar-bypass", nullptr},
  };
  const std::string upstream_host = "127.0.0.1:" + std::to_string(upstream_.port());
  for (const RoadCase& road : kRoads) {
    SCOPED_TRACE(road.name);
    std::vector<std::string> headers = client_headers;
    if (road.road == Road::Bypass) headers.push_back("x-vestigar-bypass: true");
    const HttpAnswer got =
        post(road.road == Road::Streamed ? kStreamClientBody : kClientBody, headers);
    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(got.status, 200u);

    const test::RecordedRequest sent = upstream_.requests().back();
    for (const Want& want : wants) {
      SCOPED_TRACE(want.name);
      // No value means the header must not arrive. Host is the exception: it has to be there, but
      // with the upstream's address, so it is skipped here and checked after the loop.
      if (want.value == nullptr) {
        if (std::string_view(want.name) != "host") {
          EXPECT_EQ(sent.header(want.name), nullptr);
        }
        continue;
      }
      // Exactly once: the client's value replaces the outbound client's own.
      EXPECT_EQ(count_headers(sent.headers, want.name), 1u);
      ASSERT_NE(sent.header(want.name), nullptr);
      EXPECT_EQ(*sent.header(want.name), want.value);
    }
    EXPECT_EQ(count_headers(sent.headers, "host"), 1u);
    ASSERT_NE(sent.header("host"), nullptr);
    EXPECT_EQ(*sent.header("host"), upstream_host);
    EXPECT_EQ(sent.header("expect"), nullptr);
    // HTTP/2 carries no connection header, so only HTTP/1.1 can name a header hop-by-hop.
    if (GetParam() == Protocol::Http1) {
      EXPECT_EQ(sent.header("x-hop"), nullptr);
    }
    // Looks at values, whatever the name, so that the client's Connection header does not get
    // through either.
    for (const net::Header& header : sent.headers) EXPECT_NE(header.value, "x-hop");
  }
  // The local model hears nothing of the client's headers.
  ASSERT_FALSE(local_.requests().empty());
  // The routed round has sent a classification request, so this loop has something to check.
  for (const test::RecordedRequest& request : local_.requests()) {
    EXPECT_EQ(request.header("authorization"), nullptr);
    EXPECT_EQ(request.header("x-session-affinity"), nullptr);
    EXPECT_EQ(request.header("openai-organization"), nullptr);
  }
}

// Clients rely on these headers to time their retries, so they must survive for good answers and
// for 429 alike, on each road. Cookies, the server name and unknown headers of the upstream stay
// behind.
TEST_P(ChatCompletionsTest, UpstreamRetryAndRateHeadersAreRelayedOnEveryRoad) {
  const net::Headers relayed = {
      {"x-request-id", "req-77"},           {"retry-after", "7"},
      {"retry-after-ms", "7000"},           {"x-should-retry", "false"},
      {"x-ratelimit-limit-requests", "60"}, {"x-ratelimit-remaining-tokens", "0"},
      {"openai-processing-ms", "12"},       {"openai-version", "2020-10-01"},
  };
  const net::Headers not_relayed = {
      {"set-cookie", "a=b"}, {"server", "fake-upstream"}, {"x-other", "1"}};
  local_.respond_with(Reply::json(200, classification("ARCHITECTURE", "0.95")));
  for (const unsigned status : {200u, 429u}) {
    for (const RoadCase& road : kRoads) {
      SCOPED_TRACE(std::string(road.name) + " " + std::to_string(status));
      const std::string body = status == 200 ? R"({"id":"x"})" : R"({"error":{"message":"slow"}})";
      // The streamed reply sends the same body as a single chunk, so the comparison of the body is
      // the same for all roads.
      Reply reply = road.road == Road::Streamed ? Reply::chunked({body}, nullptr, status)
                                                : Reply::json(status, body);
      for (const net::Header& header : relayed) reply.with_header(header.name, header.value);
      for (const net::Header& header : not_relayed) reply.with_header(header.name, header.value);
      upstream_.enqueue(reply);
      std::vector<std::string> headers;
      if (road.road == Road::Bypass) headers.push_back("x-vestigar-bypass: true");
      const HttpAnswer got =
          post(road.road == Road::Streamed ? kStreamClientBody : kClientBody, headers);
      ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
      EXPECT_EQ(got.status, status);
      EXPECT_EQ(got.body, body);

      // The named headers first, then the relayed ones in the upstream's order.
      std::vector<std::string> names;
      for (const net::Header& header : got.headers) names.push_back(header.name);
      std::vector<std::string> named = {"content-type"};
      // Only the routed road adds its own request id header. The upstream's x-request-id is still
      // relayed under its original name, so a routed client sees the id twice.
      if (road.road == Road::Routed) named.push_back("x-vestigar-request-id");
      if (road.road == Road::Streamed)
        named = {"content-type", "cache-control", "x-accel-buffering"};
      std::vector<std::string> want = named;
      for (const net::Header& header : relayed) want.push_back(header.name);
      // Needed before the iterator arithmetic on the next line. Only the first names are compared,
      // so the response may have more headers after them.
      ASSERT_GE(names.size(), want.size());
      EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + want.size()), want);
      for (const net::Header& header : relayed) {
        ASSERT_NE(got.header(header.name), nullptr) << header.name;
        EXPECT_EQ(*got.header(header.name), header.value);
      }
      for (const net::Header& header : not_relayed) {
        EXPECT_EQ(got.header(header.name), nullptr) << header.name;
      }
      // Browsers may show them to scripts.
      const std::string* exposed = got.header("access-control-expose-headers");
      ASSERT_NE(exposed, nullptr);
      for (const net::Header& header : relayed) {
        EXPECT_NE(exposed->find(header.name), std::string::npos) << header.name;
      }
      // Browsers let scripts read content-type without its being listed, so the list holds none.
      EXPECT_EQ(exposed->find("content-type"), std::string::npos);
    }
  }
}

// The -N option turns off curl's output buffering, so each piece can be read from the pipe as soon
// as it arrives. Without -i the output is the body alone, which lets tests compare it byte by
// byte.
std::vector<std::string> streaming_curl(Protocol protocol, const std::string& url) {
  return {"curl",
          "-sS",
          "-N",
          curl_flag(protocol),
          "--max-time",
          "60",
          "-X",
          "POST",
          "-H",
          "content-type: application/json",
          "--data-binary",
          std::string(kStreamClientBody),
          url};
}

// Once the response has started, an upstream failure can be reported only by breaking it off.
// Usage seen before the break still counts, and the stream gets a disconnect record in place of
// the completion one.
TEST_P(ChatCompletionsTest, UpstreamFailureMidStreamAbortsTheClientResponse) {
  const std::vector<std::string> chunks = {
      "data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n",
      "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\n", "data: {\"c\":3}\n\n"};
  std::size_t sent_bytes = 0;
  for (const std::string& chunk : chunks) sent_bytes += chunk.size();
  auto gate = std::make_shared<test::ChunkGate>();
  Reply reply = Reply::chunked(chunks, gate);
  // Without the closing chunk the body is unfinished, so the reset cannot be taken for a normal
  // end.
  reply.final_chunk = false;
  reply.end = Reply::End::Reset;  // right after the last chunk
  upstream_.enqueue(reply);
  // Holds the fourth chunk back, and with it the reset, until the client has shown that it
  // received the first three.
  gate->release(3);

  std::vector<std::string> argv = streaming_curl(GetParam(), proxy_->url("/v1/chat/completions"));
  // Goes in right after the program name, so that the output starts with the response head and the
  // status can be checked.
  argv.insert(argv.begin() + 1, "-i");
  CurlChild client(argv);
  const std::string relayed = chunks[0] + chunks[1] + chunks[2];
  const HttpAnswer seen = parse_curl_output(client.read_until(relayed));
  EXPECT_EQ(seen.status, 200u);
  EXPECT_EQ(seen.body, relayed);
  gate->release_all();
  EXPECT_NE(client.wait(), 0) << "the client must see an aborted response";

  const RequestStats after = stats();
  EXPECT_EQ(after.stream_mid_errors, 1u);
  EXPECT_EQ(after.stream_input_tokens, 2u);
  EXPECT_TRUE(logs_.messages_starting("Stream complete").empty());
  const auto records = logs_.messages_starting("Stream mid-response disconnect");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      records[0], std::regex("^Stream mid-response disconnect \\(model=m-s elapsed=\\d+\\.\\ds "
                             "bytes=" +
                             std::to_string(sent_bytes) + " connect=false timeout=false\\): .+")))
      << records[0];
}

// The proxy must read from the upstream no faster than the client reads from the proxy. If it
// collected data without bound, the upstream could send all 64 MiB and would never be blocked.
TEST_P(ChatCompletionsTest, SlowClientHoldsBackTheUpstream) {
  // Far more than every buffer on the way (socket buffers, pipe, client queue) can hold.
  constexpr std::size_t kTotal = 64 * 1024 * 1024;
  upstream_.enqueue(Reply::stream(kTotal, 16 * 1024));
  CurlChild client(streaming_curl(GetParam(), proxy_->url("/v1/chat/completions")));
  // One byte is enough to show that the stream is flowing before the client stops reading.
  ASSERT_EQ(client.read_until_size(1).size() >= 1, true);
  // The client reads nothing more: the upstream must find its socket full.
  EXPECT_TRUE(upstream_.wait_for_send_blocked(20s));
  EXPECT_LT(upstream_.bytes_sent(), kTotal);

  // Reading on must release the blocked stream. The returned text includes what was read earlier,
  // so it is compared from index 0.
  const std::string& body = client.read_until_size(kTotal);
  ASSERT_EQ(body.size(), kTotal);
  bool in_order = true;
  // Stops at the first wrong byte and reports once, which avoids millions of separate checks while
  // still noticing lost, repeated or swapped data.
  for (std::size_t i = 0; i < kTotal && in_order; ++i) in_order = body[i] == test::stream_byte(i);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(stats().stream_mid_errors, 0u);
}

// A client that goes away is ordinary and not an upstream error. The upstream connection must be
// closed, but neither a completion nor a disconnect record is written and the error counter stays
// at 0.
TEST_P(ChatCompletionsTest, ClientDisconnectCancelsTheUpstreamQuietly) {
  auto gate = std::make_shared<test::ChunkGate>();
  // 200 chunks of 16 KiB, a little over 3 MB, leave the proxy plenty still to write after the
  // client has gone.
  std::vector<std::string> chunks(200, std::string(16 * 1024, 'x'));
  chunks[0] = "data: first\n\n";
  Reply reply = Reply::chunked(chunks, gate);
  reply.final_chunk = false;
  upstream_.enqueue(reply);
  // Only the short first chunk goes out, so the client is killed in the middle of a stream that
  // has certainly begun.
  gate->release(1);

  {
    CurlChild client(streaming_curl(GetParam(), proxy_->url("/v1/chat/completions")));
    EXPECT_EQ(client.read_until("data: first\n\n"), "data: first\n\n");
    client.kill();
  }
  // Whether the proxy notices the close at once or at its next write, the upstream connection
  // must be closed from the proxy's side.
  gate->release_all();
  EXPECT_TRUE(upstream_.wait_for_closed_by_peer(1, 20s));
  EXPECT_TRUE(logs_.messages_starting("Stream complete").empty());
  EXPECT_TRUE(logs_.messages_starting("Stream mid-response").empty());
  EXPECT_EQ(stats().stream_mid_errors, 0u);
  // The abandoned stream still counts as a request, as streams are counted when they start.
  EXPECT_EQ(stats().stream_requests, 1u);
}

}  // namespace
}  // namespace vestigar::server
