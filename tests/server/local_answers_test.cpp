// Local routes answered by the local model, streamed requests through the pipeline, the routing
// headers and the configured body limit, through a real proxy with a fake local model and a fake
// upstream, over HTTP/1.1 and HTTP/2 prior knowledge.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/curl_child.hpp"
#include "support/curl_post.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_records.hpp"
#include "support/running_proxy.hpp"

namespace vestigar::server {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::HttpAnswer;
using test::Protocol;
using test::RecordedRequest;
using test::Reply;

// Present in every classification request the proxy sends to the local model.
constexpr std::string_view kClassifierMarker = "You are a JSON-only response bot";

std::string classification(std::string_view intent) {
  std::string content = R"({\"intent\":\")" + std::string(intent) +
                        R"(\",\"confidence\":0.95,\"reasoning\":\"test\"})";
  return R"({"id":"c","object":"chat.completion","created":1,"model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// The local model's answers: a tool call, whole or streamed, each reporting its usage.
constexpr std::string_view kLocalWhole =
    R"({"id":"chatcmpl-local","object":"chat.completion","created":1700000000,"model":"local-model","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"list_files","arguments":"{\"path\":\".\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":31,"completion_tokens":7,"total_tokens":38}})";
const std::vector<std::string> kLocalChunks = {
    "data: "
    R"({"id":"chatcmpl-ls","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"list_files","arguments":"{}"}}]}}]})"
    "\n\n",
    "data: "
    R"({"id":"chatcmpl-ls","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
    "\n\n",
    "data: "
    R"({"id":"chatcmpl-ls","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":23,"completion_tokens":4,"total_tokens":27}})"
    "\n\ndata: [DONE]\n\n",
};

constexpr std::string_view kRemoteWhole =
    R"({"id":"up","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})";
const std::vector<std::string> kRemoteChunks = {
    "data: {\"id\":\"up\",\"choices\":[]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":3}}\n\n",
    "data: [DONE]\n\n"};

std::string joined(const std::vector<std::string>& chunks) {
  std::string out;
  for (const std::string& chunk : chunks) out += chunk;
  return out;
}

Reply remote_reply(const RecordedRequest& request) {
  if (request.body.find(R"("stream":true)") != std::string::npos) {
    return Reply::chunked(kRemoteChunks, nullptr, 200, {{"content-type", "text/event-stream"}});
  }
  return Reply::json(200, std::string(kRemoteWhole));
}

// How the local model fares when it is asked to answer (classification always works, except
// when nothing listens at all).
enum class Behaviour {
  Answers,
  Refuses,  // nothing listens on llm.endpoint
  Hangs,
  StallsAfterHead,
  Fails500,
  CutBeforeFirstByte,
  CutAfterFirstByte,
};

const char* behaviour_name(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::Answers:
      return "answers";
    case Behaviour::Refuses:
      return "refuses connections";
    case Behaviour::Hangs:
      return "hangs";
    case Behaviour::StallsAfterHead:
      return "stalls after its head";
    case Behaviour::Fails500:
      return "answers 500";
    case Behaviour::CutBeforeFirstByte:
      return "cuts before the first body byte";
    case Behaviour::CutAfterFirstByte:
      return "cuts after the first chunk";
  }
  return "";
}

Reply local_reply(Behaviour behaviour, bool stream) {
  switch (behaviour) {
    case Behaviour::Answers:
    case Behaviour::Refuses:
      break;
    case Behaviour::Hangs:
      return Reply::hang();
    case Behaviour::StallsAfterHead: {
      // A chunk that is never released: the head arrives, the body never does.
      Reply reply =
          Reply::chunked({"never"}, std::make_shared<test::ChunkGate>(), 200,
                         {{"content-type", stream ? "text/event-stream" : "application/json"}});
      reply.final_chunk = false;
      return reply;
    }
    case Behaviour::Fails500:
      return Reply::json(500, R"({"error":"model not loaded"})");
    case Behaviour::CutBeforeFirstByte: {
      if (!stream) return Reply::close_mid_body("", kLocalWhole.size());
      Reply reply = Reply::chunked({}, nullptr, 200, {{"content-type", "text/event-stream"}});
      reply.final_chunk = false;
      reply.end = Reply::End::Close;
      return reply;
    }
    case Behaviour::CutAfterFirstByte: {
      if (!stream) return Reply::close_mid_body(std::string(kLocalWhole.substr(0, 40)), 400);
      // The second chunk is never released: the test cuts the connection once the client has
      // read the first one.
      auto gate = std::make_shared<test::ChunkGate>();
      gate->release(1);
      Reply reply = Reply::chunked({kLocalChunks[0], kLocalChunks[1]}, std::move(gate), 200,
                                   {{"content-type", "text/event-stream"}});
      reply.final_chunk = false;
      return reply;
    }
  }
  if (stream) {
    return Reply::chunked(kLocalChunks, nullptr, 200, {{"content-type", "text/event-stream"}});
  }
  return Reply::json(200, std::string(kLocalWhole));
}

struct RouteCase {
  const char* route;
  const char* intent;
  // Classified the same by the fake model and by the keyword rules (with the uncertain fallback
  // going local then remote), so the route holds when the model is unreachable too.
  const char* message;
};

const RouteCase kRoutes[] = {
    {"local_only", "SHELL", "list the files in this folder"},
    {"local_then_remote", "SIMPLE_CODE", "fix the typo in main.cpp"},
    {"remote_only", "ARCHITECTURE", "design a cache layer"},
};

std::string request_body(std::string_view message, bool stream) {
  std::string body = R"({"model":"client-model","messages":[{"role":"user","content":")" +
                     std::string(message) + R"("}],)";
  if (stream) body += R"("stream":true,)";
  body +=
      R"("tools":[{"type":"function","function":{"name":"list_files","description":"List files","parameters":{"type":"object","properties":{}}}}]})";
  return body;
}

std::vector<RecordedRequest> answer_requests(const FakeHttpServer& local) {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& request : local.requests()) {
    if (request.body.find(kClassifierMarker) == std::string::npos)
      out.push_back(std::move(request));
  }
  return out;
}

const char* curl_flag(Protocol protocol) {
  return protocol == Protocol::Http1 ? "--http1.1" : "--http2-prior-knowledge";
}

std::string header_or_empty(const HttpAnswer& answer, std::string_view name) {
  const std::string* value = answer.header(name);
  return value == nullptr ? std::string() : *value;
}

// The "data: " payloads of an event stream, in order.
std::vector<std::string> event_payloads(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    const std::size_t end = body.find("\n\n");
    const std::string_view event = body.substr(0, end);
    if (event.starts_with("data: ")) out.emplace_back(event.substr(6));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 2);
  }
  return out;
}

struct ProxySetup {
  std::string local_answers = "model";
  std::string streams = "pipeline";
  bool local_reachable = true;
  std::uint64_t llm_timeout_secs = 10;
  std::uint64_t max_body_bytes = 2097152;
};

class LocalAnswersTest : public ::testing::TestWithParam<Protocol> {
 protected:
  std::unique_ptr<testing::RunningProxy> start(const ProxySetup& setup) {
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = upstream_->url("/v1");
    config.server.max_body_bytes = setup.max_body_bytes;
    config.llm.endpoint =
        setup.local_reachable
            ? local_->url("/v1/chat/completions")
            : "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/v1/chat";
    config.llm.model = "local-model";
    config.llm.timeout_secs = setup.llm_timeout_secs;
    config.routing.uncertain_fallback_to_remote = false;
    config.routing.local_answers = setup.local_answers;
    config.routing.streams = setup.streams;
    auto proxy = std::make_unique<testing::RunningProxy>(std::move(config));
    EXPECT_TRUE(proxy->ok()) << proxy->failure();
    return proxy;
  }

  // Fresh fakes for each case, so that every count starts at zero.
  void fresh_fakes() {
    upstream_ = std::make_unique<FakeHttpServer>();
    local_ = std::make_unique<FakeHttpServer>();
    upstream_->respond_with(remote_reply);
  }

  HttpAnswer post(const testing::RunningProxy& proxy, std::string_view body,
                  const std::vector<std::string>& headers = {}) {
    return test::curl_post(GetParam(), proxy.url("/v1/chat/completions"), body, headers);
  }

  test::LogRecords logs_;
  std::unique_ptr<FakeHttpServer> upstream_;
  std::unique_ptr<FakeHttpServer> local_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, LocalAnswersTest,
                         ::testing::Values(Protocol::Http1, Protocol::H2c),
                         [](const auto& param_info) {
                           return test::protocol_name(param_info.param);
                         });

// Who should answer, by the rules of the two answer modes.
enum class Expect { Local, LocalCut, Remote, Fallback, Fixed };

Expect expected_answer(const std::string& mode, std::string_view route, Behaviour behaviour,
                       bool stream) {
  if (route == "remote_only") return Expect::Remote;
  if (mode == "fixed") return route == "local_only" ? Expect::Fixed : Expect::Remote;
  if (behaviour == Behaviour::Answers) return Expect::Local;
  // Once bytes reached the client the local answer is final, even when it breaks.
  if (behaviour == Behaviour::CutAfterFirstByte && stream) return Expect::LocalCut;
  return Expect::Fallback;
}

TEST_P(LocalAnswersTest, EachRouteInEachModeWithEachLocalBehaviour) {
  const Behaviour all[] = {Behaviour::Answers,
                           Behaviour::Refuses,
                           Behaviour::Hangs,
                           Behaviour::Fails500,
                           Behaviour::CutBeforeFirstByte,
                           Behaviour::CutAfterFirstByte};
  for (const std::string mode : {"fixed", "model"}) {
    for (const RouteCase& route : kRoutes) {
      for (const bool stream : {false, true}) {
        for (const Behaviour behaviour : all) {
          // In the fixed mode the local model is only asked to classify: two behaviours suffice.
          if (mode == "fixed" && behaviour != Behaviour::Answers &&
              behaviour != Behaviour::Refuses) {
            continue;
          }
          SCOPED_TRACE(mode + " " + route.route + (stream ? " streamed" : " whole") +
                       ", the local model " + behaviour_name(behaviour));
          fresh_fakes();
          local_->respond_with([&route, behaviour, stream](const RecordedRequest& request) {
            if (request.body.find(kClassifierMarker) != std::string::npos) {
              return Reply::json(200, classification(route.intent));
            }
            return local_reply(behaviour, stream);
          });
          ProxySetup setup;
          setup.local_answers = mode;
          setup.local_reachable = behaviour != Behaviour::Refuses;
          if (behaviour == Behaviour::Hangs || behaviour == Behaviour::StallsAfterHead) {
            setup.llm_timeout_secs = 1;
          }
          const auto proxy = start(setup);
          ASSERT_TRUE(proxy->ok());
          const std::size_t warnings_before = logs_.messages_starting("Local answer failed").size();

          const Expect expect = expected_answer(mode, route.route, behaviour, stream);
          const std::string body = request_body(route.message, stream);
          HttpAnswer got;
          std::vector<RecordedRequest> asked;
          if (expect == Expect::LocalCut) {
            // Cut only once the client holds the first chunk, or the client could lose it with
            // the abort (HTTP/2 clients drop what they buffered for a reset stream).
            test::CurlChild client({"curl", "-sS", "-i", "-N", curl_flag(GetParam()), "--max-time",
                                    "30", "-H", "content-type: application/json", "-H",
                                    "authorization: Bearer sk-local-secret", "--data-binary", body,
                                    proxy->url("/v1/chat/completions")});
            const std::string& seen = client.read_until(kLocalChunks[0]);
            asked = answer_requests(*local_);
            local_.reset();
            got = test::parse_curl_output(seen);
            got.curl_exit = client.wait();
          } else {
            got = post(*proxy, body, {"authorization: Bearer sk-local-secret"});
            asked = answer_requests(*local_);
          }
          const RequestStats stats = proxy->state().stats->snapshot();

          EXPECT_EQ(got.status, 200u) << got.curl_error << got.body;
          EXPECT_EQ(header_or_empty(got, "x-vestigar-intent"), route.intent);
          EXPECT_EQ(header_or_empty(got, "x-vestigar-route"), route.route);
          EXPECT_NE(
              header_or_empty(got, "access-control-expose-headers").find("x-vestigar-answered-by"),
              std::string::npos);
          EXPECT_EQ(header_or_empty(got, "content-type"),
                    stream ? "text/event-stream" : "application/json");

          const auto warnings = logs_.messages_starting("Local answer failed");
          const bool fallback = expect == Expect::Fallback;
          ASSERT_EQ(warnings.size(), warnings_before + (fallback ? 1 : 0));
          if (fallback) {
            EXPECT_EQ(warnings.back().find("local-only") != std::string::npos,
                      std::string_view(route.route) == "local_only")
                << warnings.back();
          }

          // The local model is asked to answer exactly when the mode says so, with the client's
          // request under its own model name and without the client's credentials.
          const bool model_asked = mode == "model" &&
                                   std::string_view(route.route) != "remote_only" &&
                                   behaviour != Behaviour::Refuses;
          ASSERT_EQ(asked.size(), model_asked ? 1u : 0u);
          for (const RecordedRequest& request : asked) {
            EXPECT_EQ(request.target, "/v1/chat/completions");
            EXPECT_EQ(request.header("authorization"), nullptr);
            EXPECT_NE(request.body.find(R"("model":"local-model")"), std::string::npos);
            EXPECT_EQ(request.body.find("client-model"), std::string::npos);
            EXPECT_NE(request.body.find(R"("name":"list_files")"), std::string::npos);
            EXPECT_NE(request.body.find(route.message), std::string::npos);
            EXPECT_EQ(request.body.find(R"("stream":true)") != std::string::npos, stream);
          }

          const auto sent_upstream = upstream_->requests();
          switch (expect) {
            case Expect::Local:
              EXPECT_EQ(got.curl_exit, 0) << got.curl_error;
              EXPECT_EQ(header_or_empty(got, "x-vestigar-answered-by"), "local");
              EXPECT_EQ(got.body, stream ? joined(kLocalChunks) : std::string(kLocalWhole));
              EXPECT_TRUE(sent_upstream.empty());
              EXPECT_EQ(stats.local_requests, 1u);
              EXPECT_EQ(stats.local_input_tokens_estimated, stream ? 23u : 31u);
              EXPECT_EQ(stats.stream_requests, 0u);
              break;
            case Expect::LocalCut:
              EXPECT_NE(got.curl_exit, 0) << "the client must see an aborted response";
              EXPECT_EQ(header_or_empty(got, "x-vestigar-answered-by"), "local");
              EXPECT_EQ(got.body, kLocalChunks[0]);
              EXPECT_TRUE(sent_upstream.empty());
              EXPECT_EQ(stats.stream_mid_errors, 1u);
              EXPECT_EQ(stats.local_requests, 1u);
              break;
            case Expect::Remote:
            case Expect::Fallback:
              EXPECT_EQ(got.curl_exit, 0) << got.curl_error;
              EXPECT_EQ(header_or_empty(got, "x-vestigar-answered-by"), "remote");
              EXPECT_EQ(got.body, stream ? joined(kRemoteChunks) : std::string(kRemoteWhole));
              ASSERT_EQ(sent_upstream.size(), 1u);
              EXPECT_NE(sent_upstream[0].body.find(R"("model":"client-model")"), std::string::npos);
              EXPECT_NE(sent_upstream[0].body.find(R"("name":"list_files")"), std::string::npos);
              ASSERT_NE(sent_upstream[0].header("authorization"), nullptr);
              EXPECT_EQ(*sent_upstream[0].header("authorization"), "Bearer sk-local-secret");
              EXPECT_EQ(stats.local_requests, 0u);
              EXPECT_EQ(stats.stream_requests, stream ? 1u : 0u);
              EXPECT_EQ(stats.stream_input_tokens, stream ? 9u : 0u);
              EXPECT_EQ(stats.remote_input_tokens, stream ? 0u : 5u);
              break;
            case Expect::Fixed: {
              EXPECT_EQ(got.curl_exit, 0) << got.curl_error;
              EXPECT_EQ(header_or_empty(got, "x-vestigar-answered-by"), "fixed");
              EXPECT_TRUE(sent_upstream.empty());
              EXPECT_EQ(stats.local_requests, 1u);
              // "list the files in this folder": 29 bytes, estimated 7 tokens.
              EXPECT_EQ(stats.local_input_tokens_estimated, 7u);
              if (!stream) {
                const boost::json::value answer = boost::json::parse(got.body);
                EXPECT_EQ(answer.at("id"), "vestigar-local");
                EXPECT_EQ(answer.at("choices").at(0).at("message").at("content"),
                          "Task handled locally by VESTIGAR.");
              }
              break;
            }
          }
        }
      }
    }
  }
}

TEST_P(LocalAnswersTest, FixedAnswerStreamsAsWellFormedEvents) {
  fresh_fakes();
  local_->respond_with(Reply::json(200, classification("SHELL")));
  ProxySetup setup;
  setup.local_answers = "fixed";
  const auto proxy = start(setup);
  ASSERT_TRUE(proxy->ok());

  const HttpAnswer got = post(*proxy, request_body("list the files in this folder", true));
  ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(header_or_empty(got, "content-type"), "text/event-stream");
  EXPECT_EQ(header_or_empty(got, "x-vestigar-answered-by"), "fixed");
  ASSERT_TRUE(got.body.ends_with("\n\ndata: [DONE]\n\n")) << got.body;

  const std::vector<std::string> payloads = event_payloads(got.body);
  ASSERT_EQ(payloads.size(), 4u) << got.body;
  EXPECT_EQ(payloads[3], "[DONE]");
  std::vector<boost::json::value> chunks;
  for (std::size_t i = 0; i < 3; ++i) chunks.push_back(boost::json::parse(payloads[i]));
  for (const boost::json::value& chunk : chunks) {
    EXPECT_EQ(chunk.at("object"), "chat.completion.chunk");
    EXPECT_EQ(chunk.at("id"), "vestigar-local");
    EXPECT_EQ(chunk.at("model"), "local-model");
    EXPECT_EQ(chunk.at("created"), chunks[0].at("created"));
    EXPECT_EQ(chunk.at("choices").at(0).at("index"), 0);
  }
  EXPECT_EQ(chunks[0].at("choices").at(0).at("delta").at("role"), "assistant");
  EXPECT_TRUE(chunks[0].at("choices").at(0).at("finish_reason").is_null());
  EXPECT_EQ(chunks[1].at("choices").at(0).at("delta").at("content"),
            "Task handled locally by VESTIGAR.");
  EXPECT_EQ(chunks[2].at("choices").at(0).at("finish_reason"), "stop");
  EXPECT_TRUE(chunks[2].at("choices").at(0).at("delta").as_object().empty());
  EXPECT_EQ(chunks[2].at("usage").at("prompt_tokens"), 7);
  EXPECT_EQ(chunks[2].at("usage").at("completion_tokens"), 8);
}

TEST_P(LocalAnswersTest, StreamsSkipThePipelineWhenConfiguredOrAskedTo) {
  struct Case {
    const char* name;
    const char* streams;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"streams: bypass", "bypass", {}},
      {"bypass header with streams: pipeline", "pipeline", {"x-vestigar-bypass: true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_fakes();
    local_->respond_with(Reply::json(200, classification("SHELL")));
    ProxySetup setup;
    setup.streams = c.streams;
    const auto proxy = start(setup);
    ASSERT_TRUE(proxy->ok());

    const HttpAnswer got =
        post(*proxy, request_body("list the files in this folder", true), c.headers);
    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(got.body, joined(kRemoteChunks));
    EXPECT_EQ(got.header("x-vestigar-intent"), nullptr);
    EXPECT_EQ(got.header("x-vestigar-answered-by"), nullptr);
    EXPECT_TRUE(local_->requests().empty()) << "neither classified nor answered locally";
    ASSERT_EQ(upstream_->requests().size(), 1u);
    // The client's messages unchanged, as the relay always sent them.
    EXPECT_NE(upstream_->requests()[0].body.find("list the files in this folder"),
              std::string::npos);
    EXPECT_EQ(proxy->state().stats->snapshot().stream_requests, 1u);
  }
}

TEST_P(LocalAnswersTest, LocalUsageIsTheReportedPromptOrTheEstimate) {
  // "list the files in this folder": 29 bytes, estimated 7 tokens.
  struct Case {
    const char* name;
    bool stream;
    Reply reply;
    std::uint64_t counted;
  };
  const Case cases[] = {
      {"whole without usage", false,
       Reply::json(
           200,
           R"({"id":"l","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"),
       7},
      {"whole with usage", false, Reply::json(200, std::string(kLocalWhole)), 31},
      {"stream without usage", true,
       Reply::chunked({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"}), 7},
      {"stream with usage", true, Reply::chunked(kLocalChunks), 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_fakes();
    local_->respond_with([&c](const RecordedRequest& request) {
      if (request.body.find(kClassifierMarker) != std::string::npos) {
        return Reply::json(200, classification("SHELL"));
      }
      return c.reply;
    });
    const auto proxy = start(ProxySetup{});
    ASSERT_TRUE(proxy->ok());
    const HttpAnswer got = post(*proxy, request_body("list the files in this folder", c.stream));
    ASSERT_EQ(got.curl_exit, 0) << got.curl_error;
    EXPECT_EQ(header_or_empty(got, "x-vestigar-answered-by"), "local");
    const RequestStats stats = proxy->state().stats->snapshot();
    EXPECT_EQ(stats.local_requests, 1u);
    EXPECT_EQ(stats.local_input_tokens_estimated, c.counted);
    EXPECT_TRUE(stats.per_model.empty());
  }
}

TEST_P(LocalAnswersTest, SlowClientHoldsBackTheLocalModel) {
  // Far more than every buffer on the way (socket buffers, pipe, client queue) can hold.
  constexpr std::size_t kTotal = 32 * 1024 * 1024;
  fresh_fakes();
  local_->respond_with([](const RecordedRequest& request) {
    if (request.body.find(kClassifierMarker) != std::string::npos) {
      return Reply::json(200, classification("SHELL"));
    }
    return Reply::stream(kTotal, 16 * 1024);
  });
  const auto proxy = start(ProxySetup{});
  ASSERT_TRUE(proxy->ok());

  test::CurlChild client({"curl", "-sS", "-N", curl_flag(GetParam()), "--max-time", "60", "-H",
                          "content-type: application/json", "--data-binary",
                          request_body("list the files in this folder", true),
                          proxy->url("/v1/chat/completions")});
  ASSERT_GE(client.read_until_size(1).size(), 1u);
  // The client reads nothing more: the local model must find its socket full.
  EXPECT_TRUE(local_->wait_for_send_blocked(20s));
  EXPECT_LT(local_->bytes_sent(), kTotal);

  const std::string& body = client.read_until_size(kTotal);
  ASSERT_EQ(body.size(), kTotal);
  bool in_order = true;
  for (std::size_t i = 0; i < kTotal && in_order; ++i) in_order = body[i] == test::stream_byte(i);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(client.wait(), 0);
  EXPECT_TRUE(upstream_->requests().empty());
}

TEST_P(LocalAnswersTest, BodyLimitFollowsTheConfiguration) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::size_t content_bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"smallest limit refuses a little more", 1024, 1024, 413},
      {"smallest limit takes a little less", 1024, 900, 200},
      {"a raised limit takes a large image", 4 * 1024 * 1024, 3 * 1024 * 1024, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_fakes();
    ProxySetup setup;
    setup.max_body_bytes = c.limit;
    const auto proxy = start(setup);
    ASSERT_TRUE(proxy->ok());
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" +
                             std::string(c.content_bytes, 'a') + R"("}]})";
    const HttpAnswer got = post(*proxy, body, {"x-vestigar-bypass: true"});
    EXPECT_EQ(got.status, c.status) << got.curl_error;
    if (c.status == 413) {
      EXPECT_EQ(got.body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_TRUE(upstream_->requests().empty());
    } else {
      ASSERT_EQ(upstream_->requests().size(), 1u);
      EXPECT_EQ(upstream_->requests()[0].body.size(), body.size());
    }
  }
}

}  // namespace
}  // namespace vestigar::server
