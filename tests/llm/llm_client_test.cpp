/*
 * Runs LlmClient against a fake HTTP server and checks the request sent, the result returned and
 * the lines logged. The usual path is: config_for aims a config at the server, make_client builds
 * the client, and complete() runs the asynchronous call on the shared IoThread and waits for it. A
 * test sets its replies before making the call that should receive them. Failures are sorted by
 * kind: a bad status or unreadable body is Llm, a transport problem is Http, and a timed-out
 * request is Timeout or Http, depending on which limit fires.
 */
#include "llm/llm_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chat_completion.hpp"
#include "support/fake_http_server.hpp"
#include "support/io_thread.hpp"
#include "support/log_records.hpp"

namespace vestigar::llm {
namespace {

using chat_types::ChatMessage;
using chat_types::Role;
using error::ErrorKind;
using test::FakeHttpServer;
using test::IoThread;
using test::LogRecord;
using test::LogRecords;
using test::Reply;
using namespace std::chrono_literals;

using CompleteResult = error::Result<chat_types::ChatCompletionResponse>;

ChatMessage user(std::string text) {
  ChatMessage message;
  message.role = Role::User;
  message.content = std::move(text);
  return message;
}

// Sets only the endpoint and the timeout; everything else keeps the LlmConfig defaults, which some
// of the expected bodies below spell out.
config::LlmConfig config_for(const FakeHttpServer& server, std::string_view path = "/v1/chat") {
  config::LlmConfig config;
  config.endpoint = server.url(path);
  config.timeout_secs = 5;
  return config;
}

LlmClient make_client(config::LlmConfig config) {
  auto client = LlmClient::create(std::move(config));
  // EXPECT instead of ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_TRUE(client.has_value());
  return *std::move(client);
}

// Turns the asynchronous call into a blocking one. Two layers come back from io.run: the outer one
// says whether the call finished in time, the inner one is the client's own result.
CompleteResult complete(IoThread& io, const LlmClient& client, std::vector<ChatMessage> messages,
                        std::optional<std::string> system_prompt) {
  auto result = io.run(client.complete(std::move(messages), std::move(system_prompt)));
  // A call that hangs is recorded as a test failure here, so that it cannot pass as an expected
  // error in the tests that want one.
  if (!result) {
    ADD_FAILURE() << "complete() did not finish in time";
    net::TransferError none;
    none.description = "test: no result";
    // Gives the caller an ordinary error to look at, so that its own ASSERT on the result still
    // works.
    return std::unexpected(error::ProxyError::http(none));
  }
  return *std::move(result);
}

TEST(LlmClient, SendsExactlyTheRequestRecordAndOnlyTheContentType) {
  FakeHttpServer server;
  server.respond_with(Reply::json(200, test::chat_completion_body("hello")));
  config::LlmConfig config = config_for(server, "/v1/chat/completions?key=x");
  // The value 0.7f has no exact decimal form, so the body check below also shows that it is sent
  // as 0.7 and not as 0.699999988.
  config.model = "tiny-model";
  config.temperature = 0.7f;
  config.top_p = 0.95f;
  const LlmClient client = make_client(config);
  IoThread& io = IoThread::shared();

  // The texts hold quotes, a line break, a tab and non-ASCII letters. The first three must be
  // escaped in the body, while the letters go out as plain UTF-8.
  CompleteResult result =
      complete(io, client, {user("List \"src\"\n\tplease"), user("ünïcode")}, "Be brief.");

  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(result->choices.size(), 1u);
  EXPECT_EQ(result->choices[0].message.content.text(), "hello");
  EXPECT_EQ(result->usage.total_tokens, 15u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::RecordedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  // The query string of the endpoint must survive unchanged.
  EXPECT_EQ(sent.target, "/v1/chat/completions?key=x");
  // Compared as text, so the order of the keys and the absence of blanks are part of the check.
  // The system prompt comes first, ahead of the user messages. In the raw strings \n and \t are a
  // backslash and a letter, as they stand in JSON.
  EXPECT_EQ(sent.body,
            R"({"model":"tiny-model","messages":[{"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":"List \"src\"\n\tplease"},)"
            R"({"role":"user","content":"ünïcode"}],"temperature":0.7,"top_p":0.95,)"
            R"("stream":false})");
  // header() returns a pointer that is null for an absent header, so this check has to come before
  // the dereference.
  ASSERT_NE(sent.header("content-type"), nullptr);
  EXPECT_EQ(*sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), nullptr);
  EXPECT_EQ(sent.header("cookie"), nullptr);
}

TEST(LlmClient, WithoutSystemPromptSendsTheMessagesAsGiven) {
  FakeHttpServer server;
  server.respond_with(Reply::json(200, test::chat_completion_body("ok")));
  const LlmClient client = make_client(config_for(server));
  IoThread& io = IoThread::shared();

  ASSERT_TRUE(complete(io, client, {user("a")}, std::nullopt).has_value());
  // An empty message list is still sent, as "messages":[], and is not refused by the client.
  ASSERT_TRUE(complete(io, client, {}, std::nullopt).has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Model, temperature and top_p are the defaults of LlmConfig here; changing a default means
  // changing both bodies.
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"a"}],)"
            R"("temperature":0.1,"top_p":0.9,"stream":false})");
  EXPECT_EQ(requests[1].body, R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[],)"
                              R"("temperature":0.1,"top_p":0.9,"stream":false})");
}

TEST(LlmClient, KeysWithoutEffectDoNotChangeTheBody) {
  FakeHttpServer server;
  server.respond_with(Reply::json(200, test::chat_completion_body("ok")));
  config::LlmConfig plain = config_for(server);
  // Copied after the endpoint is set, so the two configs differ in nothing but the three fields
  // changed below.
  config::LlmConfig tuned = plain;
  tuned.top_k = 1;
  tuned.repeat_penalty = 3.5f;
  tuned.max_context = 7;
  const LlmClient first = make_client(plain);
  const LlmClient second = make_client(tuned);
  IoThread& io = IoThread::shared();

  ASSERT_TRUE(complete(io, first, {user("x")}, "s").has_value());
  ASSERT_TRUE(complete(io, second, {user("x")}, "s").has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Equal bodies show that top_k, repeat_penalty and max_context do not reach the server.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST(LlmClient, NonSuccessStatusIsAnLlmErrorWithTheBodyText) {
  // Each row yields one error and one log line that carry the same status and body but join them
  // differently: ": " in the error, " - " in the log.
  const struct {
    const char* name;
    Reply reply;
    // Code and reason phrase. A code without a known phrase, such as 599, gets a placeholder in
    // its place.
    std::string status;  // as printed
    // Always UTF-8 after decoding: the Latin-1 byte E9 becomes C3 A9 when the charset header says
    // so, and each byte that is invalid in UTF-8 becomes U+FFFD.
    std::string body;    // as printed
  } cases[] = {
      {"503 busy", Reply::respond(503, "busy"), "503 Service Unavailable", "busy"},
      {"500 json body", Reply::json(500, R"({"error":"boom"})"), "500 Internal Server Error",
       R"({"error":"boom"})"},
      {"404 empty body", Reply::respond(404, ""), "404 Not Found", ""},
      {"non-standard status", Reply::respond(599, "odd"), "599 <unknown status code>", "odd"},
      {"invalid utf-8 replaced", Reply::respond(502, "bad \xFF\xFE end"), "502 Bad Gateway",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"charset from content type",
       Reply::respond(503, "caf\xE9", {{"content-type", "text/plain; charset=ISO-8859-1"}}),
       "503 Service Unavailable", "caf\xC3\xA9"},
      {"3xx is not success", Reply::respond(302, "moved"), "302 Found", "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(c.reply);
    const LlmClient client = make_client(config_for(server));
    IoThread& io = IoThread::shared();
    // In place before the call, so that what the client logs during it can be captured.
    LogRecords logs;

    CompleteResult result = complete(io, client, {user("x")}, std::nullopt);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
    EXPECT_EQ(result.error().text(),
              "LLM inference error: Request failed with status " + c.status + ": " + c.body);
    const std::vector<LogRecord> want{{log::Level::Error, std::string(log::kLlm),
                                       "LLM request failed: " + c.status + " - " + c.body}};
    // Comparing whole vectors also rejects a second record, not just a wrong one.
    EXPECT_EQ(logs.of(log::kLlm), want);
  }
}

// A 200 answer whose body is not a complete response record. The rows cover broken JSON as well as
// valid JSON with a required member missing, and extra data after a valid document.
TEST(LlmClient, UnparsableSuccessIsAnLlmErrorWithoutLog) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"garbage", "<html>not json</html>"},
      {"empty body", ""},
      {"usage missing",
       R"({"id":"a","object":"chat.completion","created":1,"model":"m","choices":[]})"},
      {"choice without message",
       R"({"id":"a","object":"o","created":1,"model":"m","choices":[{"index":0,)"
       R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
       R"("total_tokens":2}})"},
      {"trailing data", test::chat_completion_body("x") + " {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(Reply::json(200, c.body));
    const LlmClient client = make_client(config_for(server));
    IoThread& io = IoThread::shared();
    LogRecords logs;

    CompleteResult result = complete(io, client, {user("x")}, std::nullopt);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
    constexpr std::string_view kPrefix = "Failed to parse LLM response: ";
    EXPECT_TRUE(result.error().payload_text().starts_with(kPrefix))
        << result.error().payload_text();
    EXPECT_GT(result.error().payload_text().size(), kPrefix.size());
    // Only the returned error reports a parse failure; log lines belong to bad statuses and failed
    // transfers.
    EXPECT_TRUE(logs.of(log::kLlm).empty());
  }
}

TEST(LlmClient, AnswersAreReadUpToTheirLimit) {
  // The limit is 4 * 1024 * 1024 = 4194304 bytes. The expected message below spells the number
  // out, so it has to change together with the constant.
  constexpr std::size_t kLimit = LlmClient::kMaxResponseBytes;
  std::string fits = test::chat_completion_body("fits");
  // Makes the body exactly as long as the limit, which must still be accepted; too_long is one
  // byte more.
  fits.resize(kLimit, ' ');  // trailing blanks are still one JSON document
  const std::string too_long = fits + " ";
  FakeHttpServer server;
  const LlmClient client = make_client(config_for(server));
  IoThread& io = IoThread::shared();

  server.enqueue(Reply::json(200, fits));
  CompleteResult result = complete(io, client, {user("x")}, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().text();

  server.enqueue(Reply::json(200, too_long));
  result = complete(io, client, {user("x")}, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
  EXPECT_EQ(result.error().payload_text(),
            "Failed to parse LLM response: response body exceeds 4194304 bytes");

  // An error answer too long to read counts as one without text.
  server.enqueue(Reply::respond(500, too_long));
  // The status decides before the body does: the call fails as a 500 and not as a parse error, and
  // the message ends right after the colon because no text was kept.
  result = complete(io, client, {user("x")}, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().payload_text(),
            "Request failed with status 500 Internal Server Error: ");
}

TEST(LlmClient, EmptyChoicesParse) {
  FakeHttpServer server;
  server.respond_with(Reply::json(200, test::chat_completion_without_choices()));
  const LlmClient client = make_client(config_for(server));
  IoThread& io = IoThread::shared();

  CompleteResult result = complete(io, client, {user("x")}, std::nullopt);

  ASSERT_TRUE(result.has_value()) << result.error().text();
  // An answer without choices is a success here, so code that uses the client has to check before
  // reading the first choice.
  EXPECT_TRUE(result->choices.empty());
}

TEST(LlmClient, NothingListeningIsAnHttpErrorAtOnce) {
  config::LlmConfig config;
  // A loopback port with no listener refuses the connection, so no timeout has to run out.
  config.endpoint = "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/v1";
  const LlmClient client = make_client(config);
  IoThread& io = IoThread::shared();
  LogRecords logs;

  CompleteResult result = complete(io, client, {user("x")}, std::nullopt);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  ASSERT_NE(result.error().transfer_error(), nullptr);
  // Tells a failure to connect from one that happens after the connection is up.
  EXPECT_TRUE(result.error().transfer_error()->connect);
  const auto records = logs.of(log::kLlm);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  // The log line carries the whole chain of the transfer error, not just its outermost
  // description.
  EXPECT_EQ(records[0].message, "LLM request error: " + result.error().transfer_error()->chain());
}

TEST(LlmClient, InvalidEndpointIsAnHttpError) {
  config::LlmConfig config;
  // make_client() still expects success: a bad endpoint is reported by the call, not when the
  // client is created.
  config.endpoint = "not a url";
  const LlmClient client = make_client(config);
  IoThread& io = IoThread::shared();
  LogRecords logs;

  CompleteResult result = complete(io, client, {user("x")}, std::nullopt);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  const auto records = logs.of(log::kLlm);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("LLM request error: ")) << records[0].message;
}

TEST(LlmClient, EndpointThatNeverAnswersTimesOut) {
  FakeHttpServer server;
  // Takes the request but never answers, so only the client's own limit can end the call.
  server.respond_with(Reply::hang());
  config::LlmConfig config = config_for(server);
  config.timeout_secs = 1;
  const LlmClient client = make_client(config);
  IoThread& io = IoThread::shared();
  LogRecords logs;

  CompleteResult result = complete(io, client, {user("x")}, std::nullopt);

  ASSERT_FALSE(result.has_value());
  const auto records = logs.of(log::kLlm);
  // Exactly one line is logged, whichever of the two limits fires.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  // Both limits have the same length; the one on the head starts first and normally wins.
  if (result.error().kind() == ErrorKind::Timeout) {
    EXPECT_EQ(result.error().text(), "Timeout error: LLM request timed out after 1s");
    EXPECT_EQ(records[0].message, "LLM request timeout after 1s");
  } else {
    ASSERT_EQ(result.error().kind(), ErrorKind::Http);
    ASSERT_NE(result.error().transfer_error(), nullptr);
    EXPECT_TRUE(result.error().transfer_error()->timeout);
    EXPECT_TRUE(records[0].message.starts_with("LLM request error: "));
  }
  // The abandoned transfer does not linger on the connection.
  EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
}

TEST(LlmClient, AbandoningTheCallCancelsTheRequest) {
  FakeHttpServer server;
  server.respond_with(Reply::hang());
  const LlmClient client = make_client(config_for(server));
  IoThread& io = IoThread::shared();
  LogRecords logs;

  auto task = io.start(client.complete({user("x")}, std::nullopt));
  // Cancelling before the request has arrived would test a call that never got onto the wire, so
  // the test waits for it first.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  task.cancel();

  auto result = task.wait(5s);
  // The outer layer says that the task ended at all; the inner one, checked next, must hold an
  // error.
  ASSERT_TRUE(result.has_value()) << "the cancelled call did not end";
  EXPECT_FALSE(result->has_value());
  // Cancelling has to reach the connection too: the server must see it closed, or the request
  // would go on without anyone waiting for it.
  EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
  // Cancelling is the caller's choice and is not logged as a failed request.
  EXPECT_TRUE(logs.of(log::kLlm).empty());
}

// One client meets three different failures in a row: an error status, a body that does not parse
// and a connection closed in the middle of the body. None of them may leave state behind that
// spoils the fourth call.
TEST(LlmClient, StaysUsableAfterFailures) {
  FakeHttpServer server;
  server.enqueue(Reply::respond(503, "busy"));
  server.enqueue(Reply::json(200, "garbage"));
  server.enqueue(Reply::close_mid_body(R"({"id":")", 400));
  // Serves once the three queued replies are used up, so it answers call 4.
  server.respond_with(Reply::json(200, test::chat_completion_body("fine")));
  const LlmClient client = make_client(config_for(server));
  IoThread& io = IoThread::shared();

  EXPECT_FALSE(complete(io, client, {user("1")}, std::nullopt).has_value());
  EXPECT_FALSE(complete(io, client, {user("2")}, std::nullopt).has_value());
  EXPECT_FALSE(complete(io, client, {user("3")}, std::nullopt).has_value());
  CompleteResult result = complete(io, client, {user("4")}, std::nullopt);

  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->choices.at(0).message.content.text(), "fine");
}

TEST(LlmClient, ConcurrentCallsShareTheClient) {
  FakeHttpServer server;
  server.respond_with([](const test::RecordedRequest& request) {
    // Echo the last user text so that answers can be matched to calls.
    constexpr std::string_view kKey = R"("content":")";
    // Searches from the end, because the user message is the last one in the body. For call 3 the
    // text after the key reads call3"}], and the next quote ends it, giving call3. This works only
    // while the texts need no escaping.
    const std::size_t at = request.body.rfind(kKey) + kKey.size();
    const std::size_t end = request.body.find('"', at);
    return Reply::json(200, test::chat_completion_body(request.body.substr(at, end - at)));
  });
  const LlmClient client = make_client(config_for(server));
  IoThread& io = IoThread::shared();

  std::vector<IoThread::Task<CompleteResult>> tasks;
  for (int i = 0; i < 8; ++i) {
    // All eight are started before the first wait, so that they can overlap on the one client.
    tasks.push_back(io.start(client.complete({user("call" + std::to_string(i))}, std::nullopt)));
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Waits in the order of starting; the calls may finish in another order, since each task keeps
    // its own result.
    auto result = tasks[i].wait(10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().text();
    // The index ties each answer to its own request, so swapped responses would show up here.
    EXPECT_EQ((*result)->choices.at(0).message.content.text(), "call" + std::to_string(i));
  }
}

}  // namespace
}  // namespace vestigar::llm
