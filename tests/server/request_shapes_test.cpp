// Every request shape the chat-completions API accepts, sent through a running proxy on the bypass,
// routed and streamed roads: accepted, and the upstream receives the JSON value the client sent.
// The only differences allowed are the documented ones: on the routed road user text is
// compressed (and a user message of text parts only becomes plain text), and a streamed request
// that does not name include_usage gains "include_usage":true (and stream_options if absent).

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/compression.hpp"
#include "support/fake_http_server.hpp"
#include "support/json_value.hpp"
#include "support/log_records.hpp"
#include "support/run_command.hpp"
#include "support/running_proxy.hpp"

namespace vestigar::server {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::Reply;

constexpr std::uint64_t kLineLimit = 20;

std::string_view view(const boost::json::string& text) { return {text.data(), text.size()}; }

std::string classification_answer() {
  return R"({"id":"l","object":"chat.completion","created":1,"model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"ARCHITECTURE\",\"confidence\":0.95,\"reasoning\":\"design\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// The routed road's compression as documented: each user message's text is cut to the line
// limit; text parts only become plain text; with other parts present, the text parts become one
// text part at the place of the first, and every other part keeps its place.
boost::json::value with_user_text_compressed(boost::json::value request) {
  boost::json::value* messages = request.as_object().if_contains("messages");
  if (messages == nullptr) return request;
  for (boost::json::value& message : messages->as_array()) {
    boost::json::object& fields = message.as_object();
    if (fields.at("role") != "user") continue;
    boost::json::value& content = fields["content"];
    if (content.is_string()) {
      const std::string shortened =
          pipeline::truncate_output(view(content.as_string()), kLineLimit);
      content = boost::json::string(shortened.data(), shortened.size());
      continue;
    }
    std::string joined;
    bool any_text = false;
    bool only_text = true;
    for (const boost::json::value& part : content.as_array()) {
      if (part.at("type") != "text") {
        only_text = false;
        continue;
      }
      if (any_text) joined += '\n';
      joined += view(part.at("text").as_string());
      any_text = true;
    }
    const std::string shortened = pipeline::truncate_output(joined, kLineLimit);
    if (only_text) {
      content = boost::json::string(shortened.data(), shortened.size());
      continue;
    }
    boost::json::array parts;
    bool placed = false;
    for (const boost::json::value& part : content.as_array()) {
      if (part.at("type") != "text") {
        parts.push_back(part);
      } else if (!placed) {
        parts.push_back(boost::json::object{
            {"type", "text"}, {"text", boost::json::string(shortened.data(), shortened.size())}});
        placed = true;
      }
    }
    content = std::move(parts);
  }
  return request;
}

struct Shape {
  const char* name;
  std::string body;  // without "stream"
  bool stream_only = false;
};

std::string thirty_lines() {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\\n";
  return text;
}

std::vector<Shape> shapes() {
  return {
      {"plain user text",
       R"({"model":"m","messages":[{"role":"user","content":"Design a cache"}]})"},
      {"named fields that always worked",
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Design a cache","name":"ann"},{"role":"assistant","content":"Which size?"},{"role":"user","content":"Small"}],"temperature":0.5,"top_p":0.9,"max_tokens":300})"},
      {"text parts",
       R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"Be brief."}]},{"role":"user","content":[{"type":"text","text":"Design"},{"type":"text","text":"a cache"}]}]})"},
      {"tool loop with null assistant content",
       R"({"model":"m","messages":[{"role":"user","content":"Read README.md"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"README.md\"}"}}],"refusal":null},{"role":"tool","tool_call_id":"call_1","content":"contents"}],"tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}}],"tool_choice":"auto"})"},
      {"tool loop without assistant content",
       R"({"model":"m","messages":[{"role":"user","content":"Read README.md"},{"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{}"}},{"id":"call_2","type":"function","function":{"name":"now","arguments":""}}]},{"role":"tool","tool_call_id":"call_1","content":"contents"},{"role":"tool","tool_call_id":"call_2","content":[{"type":"text","text":"noon"}]}],"tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object"}}}],"tool_choice":"required"})"},
      {"developer role",
       R"({"model":"m","messages":[{"role":"developer","content":"Answer briefly."},{"role":"user","content":"Why?"}]})"},
      {"stop as a string",
       R"({"model":"m","messages":[{"role":"user","content":"Count"}],"stop":"\n\n"})"},
      {"stop as a list",
       R"({"model":"m","messages":[{"role":"user","content":"Count"}],"stop":["END","STOP"]})"},
      {"tools without description or parameters, strict, named tool choice", R"({"model":"m","messages":[{"role":"user","content":"What time is it?"}],"tools":[{"type":"function","function":{"name":"now"}},{"type":"function","function":{"name":"read","description":"Reads","parameters":{"type":"object","properties":{},"additionalProperties":false},"strict":true}}],"tool_choice":{"type":"function","function":{"name":"now"}},"parallel_tool_calls":false})"},
      {"audio and file parts",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"Transcribe"},{"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}},{"type":"file","file":{"file_id":"file-1","filename":"a.pdf"}}]}]})"},
      {"image part keeps its place among text parts",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"low"}},{"type":"text","text":"What is"},{"type":"text","text":"in it?"}]}]})"},
      {"fields no record names, at every level",
       R"({"model":"m","x_vendor":{"a":[1,null,"b"]},"messages":[{"role":"system","content":"Be brief.","x_trace":"s"},{"role":"user","content":[{"type":"text","text":"Look"},{"type":"image_url","image_url":{"url":"https://example.invalid/a.png","x_url":1},"x_part":true}],"x_trace":"u"},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}","x_fn":2},"x_call":"k"}],"x_trace":"a"},{"role":"tool","tool_call_id":"c","content":"ok","x_trace":"t"}],"tools":[{"type":"function","function":{"name":"f","x_fn":"d"},"x_tool":[true]}],"response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object"},"strict":true}},"max_completion_tokens":256,"reasoning_effort":"low","seed":7,"n":2,"user":"u-1","metadata":{"run":"shapes"},"logprobs":true,"top_logprobs":2,"frequency_penalty":0.5,"presence_penalty":-0.5,"logit_bias":{"50256":-100},"service_tier":"auto","store":false,"modalities":["text"],"prediction":{"type":"content","content":"x"},"temperature":0,"max_tokens":10})"},
      {"long user text is shortened on the routed road",
       R"({"model":"m","messages":[{"role":"user","content":")" + thirty_lines() +
           R"("},{"role":"user","content":[{"type":"text","text":")" + thirty_lines() +
           R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})"},
      {"client stream options with a field no record names",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream_options":{"include_usage":false,"x_opt":1}})",
       true},
      {"client stream options without include_usage",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream_options":{"include_obfuscation":false}})",
       true},
  };
}

enum class Road { Bypass, Routed, Streamed };

class RequestShapesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_.respond_with(Reply::json(200, classification_answer()));
    upstream_.respond_with([](const test::RecordedRequest& request) {
      if (request.body.find(R"("stream":true)") != std::string::npos) {
        return Reply::chunked({"data: [DONE]\n\n"}, nullptr, 200,
                              {{"content-type", "text/event-stream"}});
      }
      return Reply::json(200, R"({"id":"x","choices":[]})");
    });
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = upstream_.url("/v1");
    config.llm.endpoint = local_.url("/v1/chat/completions");
    config.text_compression.max_files_in_listing = kLineLimit;
    proxy_ = std::make_unique<testing::RunningProxy>(std::move(config));
    ASSERT_TRUE(proxy_->ok()) << proxy_->failure();
  }

  // Posts `body` over HTTP/1.1; the status and body of the answer.
  std::pair<unsigned, std::string> post(const std::string& body, bool bypass) {
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--http1.1",
                                     "--max-time",
                                     "30",
                                     "-H",
                                     "content-type: application/json",
                                     "--data-binary",
                                     "@-",
                                     "-w",
                                     "\n%{http_code}"};
    if (bypass) {
      argv.push_back("-H");
      argv.push_back("x-vestigar-bypass: true");
    }
    argv.push_back(proxy_->url("/v1/chat/completions"));
    const testing::CommandResult result = testing::run_command(argv, 40s, body);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::size_t newline = result.out.rfind('\n');
    if (newline == std::string::npos) return {0, result.out};
    return {static_cast<unsigned>(std::stoul(result.out.substr(newline + 1))),
            result.out.substr(0, newline)};
  }

  test::LogRecords logs_;
  FakeHttpServer upstream_;
  FakeHttpServer local_;
  std::unique_ptr<testing::RunningProxy> proxy_;
};

TEST_F(RequestShapesTest, EveryShapeReachesTheUpstreamAsSentOnEveryRoad) {
  struct RoadCase {
    const char* name;
    Road road;
  };
  for (const Shape& shape : shapes()) {
    for (const RoadCase road : {RoadCase{"bypass", Road::Bypass}, RoadCase{"routed", Road::Routed},
                                RoadCase{"streamed", Road::Streamed}}) {
      if (shape.stream_only && road.road != Road::Streamed) continue;
      SCOPED_TRACE(std::string(shape.name) + " / " + road.name);
      boost::json::value sent = test::parse_json(shape.body);
      ASSERT_TRUE(sent.is_object());
      if (road.road == Road::Streamed) sent.as_object()["stream"] = true;
      const std::size_t before = upstream_.requests().size();

      const auto [status, answer] = post(boost::json::serialize(sent), road.road == Road::Bypass);
      // Every case is checked, so one run shows every shape that fails.
      EXPECT_EQ(status, 200u) << answer;
      const auto received = upstream_.requests();
      EXPECT_EQ(received.size(), before + 1);
      if (status != 200u || received.size() != before + 1) continue;

      const boost::json::value want = road.road == Road::Routed ? with_user_text_compressed(sent)
                                      : road.road == Road::Streamed
                                          ? test::with_stream_usage_request(sent)
                                          : sent;
      EXPECT_TRUE(test::same_json(want, test::parse_json(received.back().body)));
    }
  }
  EXPECT_TRUE(logs_.messages_starting("Pipeline error").empty());
}

}  // namespace
}  // namespace vestigar::server
