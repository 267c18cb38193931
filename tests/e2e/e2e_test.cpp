// Real clients against a real proxy on a loopback port: curl over HTTP/1.1 and HTTP/2 prior
// knowledge, the official OpenAI Node SDK and the Vercel AI SDK. The upstream and the local model
// are fakes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/json_value.hpp"
#include "support/run_command.hpp"
#include "support/running_proxy.hpp"

namespace vestigar {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;

// The fallback is a relative path, so without VESTIGAR_E2E_DIR the scripts and node_modules are
// found only when the working directory is the one that holds tests/e2e.
std::filesystem::path e2e_dir() {
  const char* dir = std::getenv("VESTIGAR_E2E_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("tests/e2e");
}

// Only checks that the package's entry exists. A scoped name such as "@ai-sdk/openai" holds a
// slash, so it resolves to a nested directory under node_modules.
bool installed(std::string_view package) {
  return std::filesystem::exists(e2e_dir() / "node_modules" / package);
}
bool sdk_installed() { return installed("openai"); }
// All three are required together, since one missing package is enough to skip the AI SDK test.
bool ai_sdk_installed() {
  return installed("ai") && installed("@ai-sdk/openai") && installed("@ai-sdk/openai-compatible");
}

// CurlTest compares curl's output with this text byte for byte, and its usage (11 in, 4 out)
// reappears in the proxy's statistics, so a change here must be carried into the expected counts.
constexpr std::string_view kWholeAnswer =
    R"({"id":"chatcmpl-e2e","object":"chat.completion","created":1700000000,"model":"e2e-model","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from upstream"},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15}})";

// Joined, these chunks are the exact body curl must print. The usage event (9 in, 3 out) has an
// empty choices list and shares its chunk with the [DONE] marker, so one write carries two events.
std::vector<std::string> stream_chunks() {
  const std::string head =
      R"(data: {"id":"chatcmpl-s","object":"chat.completion.chunk","created":1700000000,"model":"e2e-model",)";
  // Escapes are not interpreted in a raw string, so the blank line that ends each event comes from
  // an ordinary "\n\n" literal, which the compiler joins to the raw one before the + is applied.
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

// The first turn of a tool loop: the model asks for read_file("README.md").
constexpr std::string_view kToolCallAnswer =
    R"({"id":"chatcmpl-t1","object":"chat.completion","created":1700000000,"model":"e2e-model","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"README.md\"}"}}],"refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":6,"total_tokens":26}})";

// The second turn: the model answers with the tool's result in hand.
constexpr std::string_view kFinalText = "The README describes a plugin host.";

// The text is spliced into the JSON string without escaping, so kFinalText must not contain
// quotes, backslashes or control characters.
std::string tool_answer_whole() {
  return R"({"id":"chatcmpl-t2","object":"chat.completion","created":1700000000,"model":"e2e-model","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(kFinalText) +
         R"(","refusal":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":8,"total_tokens":38}})";
}

// The arguments come in two fragments, {"path": and "README.md"}, which are valid JSON only once
// joined. Only the first tool_calls delta has the id and the name; the later ones belong to it
// through index 0. A proxy that dropped or reordered an event would break the call.
std::vector<std::string> tool_call_chunks() {
  const std::string head =
      R"(data: {"id":"chatcmpl-ts1","object":"chat.completion.chunk","created":1700000000,"model":"e2e-model",)";
  return {
      head +
          R"("choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]},"finish_reason":null}]})"
          "\n\n",
      head +
          R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]},"finish_reason":null}]})"
          "\n\n",
      head +
          R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"README.md\"}"}}]},"finish_reason":null}]})"
          "\n\n",
      head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
             "\n\n",
      head + R"("choices":[],"usage":{"prompt_tokens":20,"completion_tokens":6,"total_tokens":26}})"
             "\n\ndata: [DONE]\n\n",
  };
}

// The two content pieces join to the text of kFinalText, so the streamed and the whole second turn
// say the same; change them together.
std::vector<std::string> tool_answer_chunks() {
  const std::string head =
      R"(data: {"id":"chatcmpl-ts2","object":"chat.completion.chunk","created":1700000000,"model":"e2e-model",)";
  return {
      head +
          R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
          "\n\n",
      head +
          R"("choices":[{"index":0,"delta":{"content":"The README describes "},"finish_reason":null}]})"
          "\n\n",
      head +
          R"("choices":[{"index":0,"delta":{"content":"a plugin host."},"finish_reason":"stop"}]})"
          "\n\n",
      head + R"("choices":[],"usage":{"prompt_tokens":30,"completion_tokens":8,"total_tokens":38}})"
             "\n\ndata: [DONE]\n\n",
  };
}

// A plain text search, so patterns match only compact JSON with no space after the colon. Quoted
// keys inside a message's text do not match by accident, because their quotes are escaped there:
// \"role\":\"tool\" does not contain "role":"tool".
bool has(const RecordedRequest& request, std::string_view text) {
  return request.body.find(text) != std::string::npos;
}

Reply event_stream(std::vector<std::string> chunks) {
  return Reply::chunked(std::move(chunks), nullptr, 200, {{"content-type", "text/event-stream"}});
}

// Answers by what the request holds: the rate-limited model, the second and first turn of a tool
// loop, or a plain answer, each whole or streamed.
Reply upstream_reply(const RecordedRequest& request) {
  // Decided once up front, because every branch but the rate limit has a whole and a streamed
  // form.
  const bool stream = has(request, R"("stream":true)");
  // Tested first so that this model gets the 429 whatever else the request holds. The
  // x-should-retry header stops the SDK from its usual retry of a 429, which would add requests
  // and upset the counts in the tests.
  if (has(request, R"("model":"e2e-limited")")) {
    return Reply::json(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})")
        .with_header("x-request-id", "req-limited")
        .with_header("retry-after", "20")
        .with_header("x-should-retry", "false")
        .with_header("x-ratelimit-remaining-requests", "0");
  }
  // Must come before the check for tools: a second turn may list the tools again, and would then
  // be answered with another tool call, so the loop would not end.
  if (has(request, R"("role":"tool")")) {
    return stream ? event_stream(tool_answer_chunks()) : Reply::json(200, tool_answer_whole());
  }
  // The pattern includes the closing quote and colon, so it matches a list of tool definitions but
  // not a "tool_calls" field.
  if (has(request, R"("tools":)")) {
    return stream ? event_stream(tool_call_chunks())
                  : Reply::json(200, std::string(kToolCallAnswer));
  }
  if (stream) return event_stream(stream_chunks());
  return Reply::json(200, std::string(kWholeAnswer));
}

// The verdict is itself JSON, escaped inside the message's content string, so it has to be parsed
// a second time. The default Deployment gives this answer to every request on the local endpoint,
// and its tests expect the real requests to reach the upstream.
std::string classification_answer() {
  return R"({"id":"l","object":"chat.completion","created":1,"model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"ARCHITECTURE\",\"confidence\":0.95,\"reasoning\":\"design\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// Has the same shape as classification_answer but the intent SHELL, with which the tool loop test
// expects the local model to answer.
std::string shell_classification() {
  return R"({"id":"l","object":"chat.completion","created":1,"model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\",\"confidence\":0.9,\"reasoning\":\"listing\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// A model that calls list_files until the conversation holds the tool's result, then answers
// with text; whole or streamed as asked.
Reply tool_model_reply(const RecordedRequest& request) {
  // The reply depends on the request alone and no state is kept between calls, so the same
  // function can serve the upstream and the local fake, in any order of requests.
  const bool stream = request.body.find(R"("stream":true)") != std::string::npos;
  const bool has_result = request.body.find(R"("role":"tool")") != std::string::npos;
  // Opens a JSON object that is left unclosed; each event below starts at "choices" and supplies
  // the closing brace.
  const std::string head =
      R"({"id":"chatcmpl-tool","object":"chat.completion.chunk","created":1700000000,"model":"m",)";
  const std::string usage =
      R"("usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18})";
  if (!stream) {
    // Each variant starts with the message object and runs on into finish_reason, leaving the
    // enclosing choice open. The "}]," added below closes the choice and the list, and the last
    // "}" closes the whole answer.
    const std::string message =
        has_result
            ? R"({"role":"assistant","content":"Files: a.txt, b.txt"},"finish_reason":"stop")"
            : R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"list_files","arguments":"{\"path\":\".\"}"}}]},"finish_reason":"tool_calls")";
    return Reply::json(
        200,
        R"({"id":"chatcmpl-tool","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":)" +
            message + "}]," + usage + "}");
  }
  std::vector<std::string> events;
  if (has_result) {
    // The finish_reason arrives in an event of its own with an empty delta, after the text, so a
    // client has to read past the content to learn that the turn is over.
    events = {
        R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
        R"("choices":[{"index":0,"delta":{"content":"Files: a.txt, b.txt"},"finish_reason":null}]})",
        R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"};
  } else {
    events = {
        R"("choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"list_files","arguments":""}}]},"finish_reason":null}]})",
        R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\".\"}"}}]},"finish_reason":null}]})",
        R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"};
  }
  // The usage string already closes its own object, so the brace added here is the one that closes
  // the object opened by head.
  events.push_back(R"("choices":[],)" + usage + "}");
  std::vector<std::string> chunks;
  for (const std::string& event : events) chunks.push_back("data: " + head + event + "\n\n");
  chunks.push_back("data: [DONE]\n\n");
  return Reply::chunked(std::move(chunks), nullptr, 200, {{"content-type", "text/event-stream"}});
}

// Starts both fakes and a proxy that points at them, one set per test or case, so request logs and
// statistics begin empty and counts can be checked exactly.
class Deployment {
 public:
  // The fakes get their replies before the proxy is built, so no request can reach them
  // unprepared. Port 0 lets the system choose a free port, which is why tests ask the proxy for
  // its URL. The upstream is configured as a base ending in /v1, while the local endpoint is the
  // full path.
  Deployment() {
    upstream_.respond_with(upstream_reply);
    local_.respond_with(Reply::json(200, classification_answer()));
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = upstream_.url("/v1");
    config.llm.endpoint = local_.url("/v1/chat/completions");
    proxy_ = std::make_unique<testing::RunningProxy>(std::move(config));
  }
  // Local answers by the model and streams through the pipeline; both fakes play the tool-using
  // model. With `local_up` false nothing listens on the local endpoint.
  struct ToolModels {
    bool local_up = true;
  };
  explicit Deployment(ToolModels models) {
    upstream_.respond_with(tool_model_reply);
    // One endpoint plays two roles here. The phrase from the classification prompt tells a
    // classification request, which gets the SHELL verdict, from a conversation to be answered. If
    // the prompt's wording changes, this text must change with it.
    local_.respond_with([](const RecordedRequest& request) {
      if (request.body.find("You are a JSON-only response bot") != std::string::npos) {
        return Reply::json(200, shell_classification());
      }
      return tool_model_reply(request);
    });
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = upstream_.url("/v1");
    // With the model down, local_ still exists but the proxy is given a port on which nothing
    // listens, so connections fail and its log stays out of the picture.
    config.llm.endpoint =
        models.local_up ? local_.url("/v1/chat/completions")
                        : "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) +
                              "/v1/chat/completions";
    config.routing.local_answers = "model";
    config.routing.streams = "pipeline";
    proxy_ = std::make_unique<testing::RunningProxy>(std::move(config));
  }
  FakeHttpServer& upstream() { return upstream_; }
  FakeHttpServer& local() { return local_; }
  // Both constructors set proxy_, so there is always an object to return. Whether it came up is a
  // separate matter: tests check ok() before they use its URL.
  testing::RunningProxy& proxy() { return *proxy_; }

 private:
  // Members are destroyed in reverse order, so the proxy goes first, while both servers it talks
  // to still exist. Keep proxy_ declared last.
  FakeHttpServer upstream_;
  FakeHttpServer local_;
  std::unique_ptr<testing::RunningProxy> proxy_;
};

// The parameter is the curl flag that selects the protocol, passed unchanged onto the command
// line.
class CurlTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Protocols, CurlTest,
                         ::testing::Values("--http1.1", "--http2-prior-knowledge"),
                         [](const auto& param_info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the flags with their dashes are mapped to Http1 and H2c.
                           return std::string(param_info.param) == "--http1.1" ? "Http1" : "H2c";
                         });

TEST_P(CurlTest, WholeAndStreamedAnswersArriveUnchanged) {
  Deployment deployment;
  ASSERT_TRUE(deployment.proxy().ok()) << deployment.proxy().failure();
  const std::string url = deployment.proxy().url("/v1/chat/completions");

  // With --fail-with-body curl exits non-zero on an HTTP error status but still prints the body,
  // and -sS hides the progress meter while keeping error messages for the assertion below.
  const testing::CommandResult whole = testing::run_command(
      {"curl", "-sS", "--fail-with-body", GetParam(), "-H", "content-type: application/json", "-H",
       "authorization: Bearer sk-curl", "--data-binary",
       R"({"model":"e2e-model","messages":[{"role":"user","content":"Design a plugin system"}]})",
       url},
      30s);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, kWholeAnswer);

  // -N turns off curl's output buffering. This request leaves out the authorization header on
  // purpose, for the check on the second upstream request below.
  const testing::CommandResult streamed = testing::run_command(
      {"curl", "-sS", "-N", "--fail-with-body", GetParam(), "-H", "content-type: application/json",
       "--data-binary",
       R"({"model":"e2e-model","stream":true,"messages":[{"role":"user","content":"hi"}]})", url},
      30s);
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
  // curl removes the transfer framing, so only the joined bytes are compared, not where one chunk
  // ends and the next begins.
  std::string expected;
  for (const std::string& chunk : stream_chunks()) expected += chunk;
  EXPECT_EQ(streamed.out, expected);

  // The first request's key must go through as sent, and the second, which had none, must arrive
  // without one: the proxy may not add a key or carry one over. The pointer is asserted before it
  // is dereferenced, as header() gives null for an absent header.
  const auto sent = deployment.upstream().requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_NE(sent[0].header("authorization"), nullptr);
  EXPECT_EQ(*sent[0].header("authorization"), "Bearer sk-curl");
  EXPECT_EQ(sent[1].header("authorization"), nullptr);

  // Whole and streamed requests are counted apart: 11 comes from kWholeAnswer, 9 and 3 from the
  // last event of stream_chunks. The stream does not raise remote_requests, which stays at 1 after
  // two requests.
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
  // These are EXPECTs, so when the script fails the upstream log is still examined and shows how
  // far it got.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "OK\n");

  const auto sent = deployment.upstream().requests();
  // An ASSERT, because sent[2] is indexed below. A retry by the SDK would also show up here as an
  // extra request.
  ASSERT_EQ(sent.size(), 4u);
  for (const RecordedRequest& request : sent) {
    SCOPED_TRACE(request.body);
    EXPECT_EQ(request.target, "/v1/chat/completions");
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), "Bearer sk-e2e-key");
    // The SDK's own headers go on to the upstream as the SDK sent them.
    ASSERT_NE(request.header("x-stainless-lang"), nullptr);
    EXPECT_EQ(*request.header("x-stainless-lang"), "js");
    // The proxy's own control header must not leak to the upstream.
    EXPECT_EQ(request.header("x-vestigar-bypass"), nullptr);
  }
  // The pattern spans both fields, so it also fixes their order: stream_options has to follow
  // directly after stream in the body.
  EXPECT_NE(sent[2].body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
            std::string::npos)
      << sent[2].body;

  // The four requests split into 1 remote, 2 bypassed and 1 streamed. The remote tokens are 2 x 11
  // = 22 and 2 x 4 = 8, the usage of two whole answers, so bypassed requests can add to the token
  // totals without adding to remote_requests.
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

// Binary mode keeps the bytes as written. A file that is missing or can't be opened gives an empty
// string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs an SDK script that writes the bodies it sent to a file; returns them.
boost::json::array run_sdk_script(Deployment& deployment, std::string_view script) {
  // The script name and process id keep test processes that run at the same time from sharing a
  // file.
  const std::filesystem::path sent_file =
      std::filesystem::path(::testing::TempDir()) /
      ("vestigar-e2e-" + std::string(script) + "-" + std::to_string(::getpid()) + ".json");
  // Process ids are reused, so a file left by an aborted run could otherwise be taken for this
  // run's output. Removing a file that isn't there is no error.
  std::filesystem::remove(sent_file);
  const testing::CommandResult run = testing::run_command(
      {"node", (e2e_dir() / script).string(), deployment.proxy().url("/v1"), sent_file.string()},
      120s);
  // ASSERT macros return without a value and so can't be used in a function that returns one;
  // failures are recorded here and the function goes on.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "OK\n");
  boost::json::value sent = test::parse_json(read_file(sent_file));
  std::filesystem::remove(sent_file);
  // as_array() on another kind of value would throw, so this records a clear failure and returns
  // an empty list, which the callers' size checks then meet.
  if (!sent.is_array()) {
    ADD_FAILURE() << "the script wrote no list of bodies";
    return {};
  }
  return sent.as_array();
}

// Every body the SDK sent reached the upstream as the same JSON value, in the same order; streams
// may only have gained the usage request. (These prompts are too short to be compressed.)
void expect_bodies_arrived_intact(const boost::json::array& sent,
                                  const std::vector<RecordedRequest>& received) {
  // Guards the indexing of received below. A failed ASSERT leaves only this helper, not the
  // calling test, so callers must check sizes again before they index.
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_TRUE(test::same_json(test::with_stream_usage_request(sent[i]),
                                test::parse_json(received[i].body)));
  }
}

// The messages of the upstream requests that carry a tool result, i.e. second turns.
std::vector<boost::json::array> second_turns(const std::vector<RecordedRequest>& received) {
  // Order is kept, and each result owns its messages, so it doesn't depend on the parsed body. A
  // body without a messages list makes at() or as_array() throw, which fails the test.
  std::vector<boost::json::array> turns;
  for (const RecordedRequest& request : received) {
    if (!has(request, R"("role":"tool")")) continue;
    turns.push_back(test::parse_json(request.body).at("messages").as_array());
  }
  return turns;
}

TEST(OpenAiSdk, ToolLoopsReasoningCallAndRateLimitArriveIntact) {
  if (!sdk_installed()) GTEST_SKIP() << "the openai package is not installed in tests/e2e";
  Deployment deployment;
  ASSERT_TRUE(deployment.proxy().ok()) << deployment.proxy().failure();

  const boost::json::array sent = run_sdk_script(deployment, "openai_sdk_tools.mjs");
  const auto received = deployment.upstream().requests();
  expect_bodies_arrived_intact(sent, received);

  // Checked on every request, second turns and the rate-limited one included, so a header lost on
  // just one path is noticed.
  for (const RecordedRequest& request : received) {
    SCOPED_TRACE(request.body);
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), "Bearer sk-e2e-key");
    ASSERT_NE(request.header("openai-organization"), nullptr);
    EXPECT_EQ(*request.header("openai-organization"), "org-e2e");
    ASSERT_NE(request.header("x-session-affinity"), nullptr);
    EXPECT_EQ(*request.header("x-session-affinity"), "session-7");
  }

  // Whole and streamed second turns: the assistant's tool call with null content, then the result.
  const std::vector<boost::json::array> turns = second_turns(received);
  // One second turn from the whole loop and one from the streamed loop.
  ASSERT_EQ(turns.size(), 2u);
  for (const boost::json::array& messages : turns) {
    // The prompt, the assistant's call and the tool's result make three. The check also keeps
    // size() - 2 below from wrapping around on a short list.
    ASSERT_GE(messages.size(), 3u);
    const boost::json::object& call = messages[messages.size() - 2].as_object();
    EXPECT_EQ(call.at("role"), "assistant");
    // The content has to be present and null: at() throws if the key was dropped, and an empty
    // string in its place fails the check.
    EXPECT_TRUE(call.at("content").is_null());
    EXPECT_EQ(call.at("tool_calls").at(0).at("id"), "call_1");
    const boost::json::object& result = messages.back().as_object();
    EXPECT_EQ(result.at("role"), "tool");
    // The same call_1 that the fake upstream issued in the first turn, so the result still points
    // at its call after both trips through the proxy.
    EXPECT_EQ(result.at("tool_call_id"), "call_1");
    EXPECT_EQ(result.at("content"), "contents of README.md");
  }

  // The SDK gave up at once, as the upstream's x-should-retry told it to.
  const auto limited = std::count_if(received.begin(), received.end(), [](const auto& request) {
    return has(request, R"("model":"e2e-limited")");
  });
  EXPECT_EQ(limited, 1);
  const auto reasoning = std::find_if(received.begin(), received.end(), [](const auto& request) {
    return has(request, R"("model":"e2e-reasoner")");
  });
  // Stops before the iterator is dereferenced if no such request arrived.
  ASSERT_NE(reasoning, received.end());
  const boost::json::value body = test::parse_json(reasoning->body);
  // The developer role, max_completion_tokens and reasoning_effort must arrive under these very
  // names and not be rewritten to older forms such as system or max_tokens.
  EXPECT_EQ(body.at("messages").at(0).at("role"), "developer");
  EXPECT_EQ(body.at("max_completion_tokens"), 256);
  EXPECT_EQ(body.at("reasoning_effort"), "low");
}

TEST(AiSdk, ToolLoopsOfBothChatProvidersArriveIntact) {
  if (!ai_sdk_installed()) GTEST_SKIP() << "the ai packages are not installed in tests/e2e";
  Deployment deployment;
  ASSERT_TRUE(deployment.proxy().ok()) << deployment.proxy().failure();

  const boost::json::array sent = run_sdk_script(deployment, "ai_sdk_tools.mjs");
  const auto received = deployment.upstream().requests();
  // Two providers, each a whole and a streamed loop of two turns.
  ASSERT_EQ(sent.size(), 8u);
  expect_bodies_arrived_intact(sent, received);

  const std::vector<boost::json::array> turns = second_turns(received);
  // Half of the eight requests are second turns: 2 providers x 2 modes.
  ASSERT_EQ(turns.size(), 4u);
  for (const boost::json::array& messages : turns) {
    ASSERT_GE(messages.size(), 3u);
    // Unlike the OpenAI test, this one makes no check on the call's content; it looks at the
    // function name and the id that ties the result to the call.
    const boost::json::object& call = messages[messages.size() - 2].as_object();
    EXPECT_EQ(call.at("role"), "assistant");
    EXPECT_EQ(call.at("tool_calls").at(0).at("function").at("name"), "read_file");
    EXPECT_EQ(messages.back().at("role"), "tool");
    EXPECT_EQ(messages.back().at("tool_call_id"), "call_1");
  }
}

TEST(OpenAiSdk, ToolLoopRoutedLocallyCompletesWithTheLocalModelOrWithoutIt) {
  if (!sdk_installed()) GTEST_SKIP() << "the openai package is not installed in tests/e2e";
  struct Case {
    const char* name;
    bool local_up;
    const char* output;
  };
  // The script prints a line per mode with one word per turn that names who answered, so "whole
  // local local" means both turns of the whole loop came from the local model. With that model
  // down, the same loop must still finish through the upstream.
  const Case cases[] = {
      {"local model up", true, "whole local local\nstream local local\nOK\n"},
      {"local model down", false, "whole remote remote\nstream remote remote\nOK\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new deployment for each case keeps the first case's requests out of the second one's
    // counts.
    Deployment deployment(Deployment::ToolModels{.local_up = c.local_up});
    ASSERT_TRUE(deployment.proxy().ok()) << deployment.proxy().failure();

    const testing::CommandResult run = testing::run_command(
        {"node", (e2e_dir() / "openai_sdk_tool_loop.mjs").string(), deployment.proxy().url("/v1")},
        120s);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, c.output) << run.err;

    // Two rounds whole, two streamed, each answered by one of the two models in full.
    std::vector<RecordedRequest> answered = deployment.upstream().requests();
    // With the local model up, the upstream must see nothing, and the answered turns are picked
    // from the local log. Clearing the list matters only if that check failed: upstream requests
    // would then mix into the count below.
    if (c.local_up) {
      EXPECT_TRUE(answered.empty());
      answered.clear();
      for (RecordedRequest& request : deployment.local().requests()) {
        // Classification requests arrive at the same endpoint and are left out. The phrase is part
        // of the one the fake tests for, so both follow the prompt's wording.
        if (request.body.find("JSON-only response bot") == std::string::npos) {
          answered.push_back(std::move(request));
        }
      }
    }
    // Two modes with two turns each, in the order whole 0 and 1, then streamed 2 and 3; the fixed
    // indexes below rely on it.
    ASSERT_EQ(answered.size(), 4u);
    for (const RecordedRequest& request : answered) {
      SCOPED_TRACE(request.body);
      EXPECT_NE(request.body.find(R"("name":"list_files")"), std::string::npos);
      // The client's key belongs to the upstream: it must be there when the upstream answers and
      // absent when the request goes to the local model.
      EXPECT_EQ(request.header("authorization") != nullptr, !c.local_up);
    }
    EXPECT_NE(answered[1].body.find(R"("tool_call_id":"call_1")"), std::string::npos);
    EXPECT_NE(answered[3].body.find(R"("stream":true)"), std::string::npos);
  }
}

}  // namespace
}  // namespace vestigar

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Run on its own, the SDK check reports "skipped" to ctest when the SDK is not installed.
  const std::string filter = ::testing::GTEST_FLAG(filter);
  // Read after InitGoogleTest, which parses the flag. Only a filter that starts with the suite
  // name ends here; in a wider run the GTEST_SKIP in each SDK test does the work. ctest takes 77
  // as a skip only where the test's SKIP_RETURN_CODE property says so.
  if (filter.starts_with("OpenAiSdk") && !vestigar::sdk_installed()) {
    std::puts("the openai package is not installed in tests/e2e: skipped");
    return 77;
  }
  // "OpenAiSdk" does not start with "AiSdk", so the two prefix checks can't be confused.
  if (filter.starts_with("AiSdk") && !vestigar::ai_sdk_installed()) {
    std::puts("the ai packages are not installed in tests/e2e: skipped");
    return 77;
  }
  const int status = RUN_ALL_TESTS();
  // A filter that selects nothing would otherwise pass without checking anything.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::puts("no test matches the filter");
    // Returns 1, not 77, so a mistyped filter counts as a failure and not as a skip.
    return 1;
  }
  return status;
}
