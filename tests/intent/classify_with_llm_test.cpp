/*
 * Runs classify_with_llm against a fake HTTP server, so that both the request it sends and the
 * classification it makes of the reply can be checked. A test that expects a request scripts the
 * server's replies first, points a client at it through client_for, and calls classify, which runs
 * the work on a shared I/O thread and waits for the result. Other tests fix the wording of the
 * prompts and show that no connection is opened when there is no user text to classify.
 */
#include "intent/classify_with_llm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_types/chat_json.hpp"
#include "support/chat_completion.hpp"
#include "support/fake_http_server.hpp"
#include "support/io_thread.hpp"

namespace vestigar::intent {
namespace {

using chat_types::ChatMessage;
using chat_types::ContentPart;
using chat_types::MessageContent;
using chat_types::Role;
using test::FakeHttpServer;
using test::IoThread;
using test::Reply;
using namespace std::chrono_literals;

using ClassifyResult = error::Result<IntentClassification>;

// Sets role and content and leaves the other members at their defaults, so a test that needs a
// name or extra members adds them afterwards.
ChatMessage message(Role role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

llm::LlmClient client_for(const FakeHttpServer& server) {
  config::LlmConfig config;
  config.endpoint = server.url("/v1/chat/completions");
  config.timeout_secs = 5;
  auto client = llm::LlmClient::create(config);
  EXPECT_TRUE(client.has_value());
  return *std::move(client);
}

// Two results are nested here. The outer one tells whether the call finished in time, the inner
// one is the classifier's own value or error, which is handed on untouched.
ClassifyResult classify(const std::vector<ChatMessage>& messages, const llm::LlmClient& client) {
  IoThread& io = IoThread::shared();
  auto result = io.run(classify_with_llm(messages, client));
  if (!result) {
    ADD_FAILURE() << "classify_with_llm did not finish in time";
    return std::unexpected(error::ProxyError::intent("test: no result"));
  }
  return *std::move(result);
}

// Splits at line feeds and keeps empty pieces, so "a\n\nb" gives "a", "" and "b". A text with 15
// line feeds yields 16 lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // In the last round end is npos, so the count is far too large, and substr cuts it down to the
    // rest of the text.
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

TEST(ClassifierPrompt, FixedTexts) {
  const std::vector<std::string> lines = lines_of(INTENT_CLASSIFIER_PROMPT);
  // An ASSERT because the checks below index up to lines[15]. As that last line is not empty, the
  // prompt does not end in a line feed.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "You are an intent classifier for a code assistant.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[7],
            "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding "
            "codebases");
  EXPECT_EQ(lines[13],
            "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief "
            "explanation\", \"sub_intent\": optional}");
  EXPECT_EQ(lines[15], "Only output the JSON, nothing else.");
  // The total length catches a change in the lines that are not compared one by one.
  EXPECT_EQ(INTENT_CLASSIFIER_PROMPT.size(), 872u);
  EXPECT_EQ(kClassifierSystemPrompt,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
  EXPECT_EQ(kClassifierSystemPrompt.size(), 76u);
}

// A user message as a client may send it, with members no record names at every level.
ChatMessage client_message_with_members() {
  ContentPart text = ContentPart::make_text("a");
  // Extra members are pairs of a name and raw JSON text, so the value is written as JSON and not
  // as a plain string.
  text.extra = {{"cache_control", R"({"type":"ephemeral"})"}};
  ContentPart audio;
  // A part of a kind the classifier does not read. It adds neither text nor a separator: the
  // expected user text for this message is "a\nb", with a single line feed.
  audio.kind = ContentPart::Kind::Other;
  audio.type = "input_audio";
  audio.extra = {{"input_audio", R"({"data":"AA","format":"wav"})"}};
  ChatMessage m =
      message(Role::User, std::vector<ContentPart>{text, audio, ContentPart::make_text("b")});
  m.name = "ann";
  m.extra = {{"vendor", R"({"x":1})"}};
  return m;
}

// The last message of a client's request body, as the server reads it (escapes kept as sent).
ChatMessage read_last_message(std::string_view body) {
  auto request = chat_types::read_request(body);
  if (!request) {
    ADD_FAILURE() << request.error().message;
    // The failure is already recorded, so an empty message is returned to let the table that calls
    // this finish building.
    return {};
  }
  // Makes sure the row really passes escaped text to the classifier. With text already decoded it
  // would repeat what the plain-text rows cover.
  EXPECT_TRUE(request->messages.back().content.as_text().escaped());
  return request->messages.back();
}

// The user text has to reach the model with its case kept, unlike in the keyword search, and with
// the client's other members dropped. A message holding just an image is still asked about, with
// empty text after the prompt.
TEST(ClassifyWithLlm, SendsThePromptWithTheLatestUserText) {
  const struct {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string user_text;
  } cases[] = {
      {"plain text, case kept",
       {message(Role::System, std::string("sys")), message(Role::User, std::string("old")),
        message(Role::Assistant, std::string("a")),
        message(Role::User, std::string("List the SRC folder"))},
       "List the SRC folder"},
      {"later assistant message ignored",
       {message(Role::User, std::string("Fix it")), message(Role::Assistant, std::string("no"))},
       "Fix it"},
      {"text parts joined, images skipped",
       {message(Role::User,
                std::vector<ContentPart>{ContentPart::make_text("look"),
                                         ContentPart::make_image({"https://x/y.png", "low"}),
                                         ContentPart::make_text(" for \"this\"")})},
       "look\n for \"this\""},
      {"only images: asked with empty text",
       {message(Role::User,
                std::vector<ContentPart>{ContentPart::make_image({"https://x/y.png", {}})})},
       ""},
      {"the client's other members stay behind", {client_message_with_members()}, "a\nb"},
      {"text read with escapes",
       {read_last_message(
           R"({"model":"m","messages":[{"role":"user","content":"say \"hi\"\n\tnow \\ \u0001"}]})")},
       "say \"hi\"\n\tnow \\ \x01"},
      {"plain text with bytes to escape",
       {message(Role::User, std::string("tab\there \"q\" \x1f end"))},
       "tab\there \"q\" \x1f end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so the recorded requests belong to this row alone.
    FakeHttpServer server;
    // The answer itself is not examined here. It has to parse as a classification, or the call
    // would fail before the request is looked at.
    server.respond_with(Reply::json(
        200, test::chat_completion_body(R"({"intent":"shell","confidence":0.5,"reasoning":"r"})")));
    const llm::LlmClient client = client_for(server);

    ClassifyResult result = classify(c.messages, client);
    ASSERT_TRUE(result.has_value()) << result.error().text();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Reads the body back instead of comparing raw JSON, so member order and the style of escaping
    // do not matter.
    auto sent = chat_types::read_request(requests[0].body);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    ASSERT_EQ(sent->messages.size(), 2u);
    EXPECT_EQ(sent->messages[0].role, Role::System);
    EXPECT_EQ(sent->messages[0].content, MessageContent(std::string(kClassifierSystemPrompt)));
    EXPECT_EQ(sent->messages[1].role, Role::User);
    // The prompt contains quotes and line breaks, so it travels with JSON escapes, while the
    // expected value is plain text. The comparison relies on both forms being equal when they
    // decode to the same text.
    EXPECT_EQ(sent->messages[1].content, MessageContent(std::string(INTENT_CLASSIFIER_PROMPT) +
                                                        "\n\nUser request:\n" + c.user_text));
    // One row's user message carries the name "ann" and a "vendor" member. These checks show that
    // neither is passed on.
    EXPECT_FALSE(sent->messages[1].name.has_value());
    EXPECT_FALSE(sent->messages[1].tool_calls.has_value());
    EXPECT_TRUE(sent->extra.empty());
    EXPECT_TRUE(sent->messages[0].extra.empty());
    EXPECT_TRUE(sent->messages[1].extra.empty());
  }
}

// An empty last user message ends the search, even though an earlier one says "list src". An empty
// part list is treated the same way, in contrast to the image-only message above.
TEST(ClassifyWithLlm, NoUserTextAsksNobody) {
  const struct {
    const char* name;
    std::vector<ChatMessage> messages;
  } cases[] = {
      {"no messages", {}},
      {"no user message",
       {message(Role::System, std::string("list src")),
        message(Role::Assistant, std::string("list src"))}},
      {"last user message empty text",
       {message(Role::User, std::string("list src")), message(Role::User, std::string())}},
      {"last user message empty part list",
       {message(Role::User, std::string("list src")),
        message(Role::User, std::vector<ContentPart>{})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    const llm::LlmClient client = client_for(server);

    ClassifyResult result = classify(c.messages, client);

    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->intent, Intent::Unknown);
    // Zero here, whereas classify_fast reports 0.3 with the same reasoning text.
    EXPECT_EQ(result->confidence, 0.0f);
    EXPECT_EQ(result->reasoning, "No user message found");
    EXPECT_FALSE(result->sub_intent.has_value());
    // Counts connections rather than requests, so even a connection opened and left unused would
    // fail the test.
    EXPECT_EQ(server.connections_accepted(), 0u);
  }
}

// The user message stays the same throughout, so the differences in outcome come from the replies
// alone.
TEST(ClassifyWithLlm, AnswerBecomesTheClassification) {
  const std::vector<ChatMessage> messages{message(Role::User, std::string("ls -la"))};

  // Replies are used up in the order they are queued, so the four calls below must keep this
  // order: fenced JSON, no choices, prose, then status 503.
  FakeHttpServer server;
  server.enqueue(Reply::json(
      200, test::chat_completion_body(
               "Sure:\n```json\n{\"intent\": \"shell\", \"confidence\": 0.92, \"reasoning\": "
               "\"listing files\", \"sub_intent\": \"ls\"}\n```\nDone.")));
  server.enqueue(Reply::json(200, test::chat_completion_without_choices()));
  server.enqueue(Reply::json(200, test::chat_completion_body("I'm sorry, I can't do that.")));
  server.enqueue(Reply::respond(503, "busy"));
  const llm::LlmClient client = client_for(server);

  // The JSON object is found although prose and a code fence surround it, and the lower-case
  // "shell" is accepted as an intent name.
  ClassifyResult fenced = classify(messages, client);
  ASSERT_TRUE(fenced.has_value()) << fenced.error().text();
  EXPECT_EQ(fenced->intent, Intent::Shell);
  // Exact equality holds if 0.92 from the reply is rounded to the same single-precision value as
  // the literal.
  EXPECT_EQ(fenced->confidence, 0.92f);
  EXPECT_EQ(fenced->reasoning, "listing files");
  EXPECT_EQ(fenced->sub_intent, "ls");

  // The HTTP exchange succeeded but left nothing to classify, so the error kind is Intent and not
  // Llm.
  ClassifyResult no_choices = classify(messages, client);
  ASSERT_FALSE(no_choices.has_value());
  EXPECT_EQ(no_choices.error().kind(), error::ErrorKind::Intent);

  ClassifyResult prose = classify(messages, client);
  ASSERT_FALSE(prose.has_value());
  EXPECT_EQ(prose.error().kind(), error::ErrorKind::Intent);
  // Fixes the two leading phrases and leaves the parser's own detail after them open.
  EXPECT_TRUE(prose.error().text().starts_with(
      "Intent classification error: Failed to parse intent classification: "))
      << prose.error().text();

  // A failed request keeps its Llm kind instead of being wrapped as an Intent error, so callers
  // can tell an upstream failure from an unusable answer. The payload joins the status code, its
  // reason phrase and the reply body.
  ClassifyResult failed = classify(messages, client);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), error::ErrorKind::Llm);
  EXPECT_EQ(failed.error().payload_text(),
            "Request failed with status 503 Service Unavailable: busy");
}

}  // namespace
}  // namespace vestigar::intent
