/*
 * Runs the complete pipeline against a fake local model and checks the result together with the
 * log it leaves. A request is classified first, by the model or, when that call or its answer
 * fails, by keywords; the intent then gives the route. A local-only route keeps the messages as
 * they are and may plan commands, other routes compress the messages, and images are judged in a
 * stage of their own. Log records are compared by position, so adding or moving a pipeline log
 * line changes what these tests expect.
 */
#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "pipeline/compression.hpp"
#include "support/chat_completion.hpp"
#include "support/fake_http_server.hpp"
#include "support/io_thread.hpp"
#include "support/log_records.hpp"

namespace vestigar::pipeline {
namespace {

using chat_types::ChatMessage;
using chat_types::ContentPart;
using chat_types::MessageContent;
using chat_types::Role;
using intent::Intent;
using intent::Route;
using test::FakeHttpServer;
using test::IoThread;
using test::LogRecord;
using test::LogRecords;
using test::Reply;
using namespace std::chrono_literals;

using ProcessResult = error::Result<PipelineResult>;

// The same three plans that the command planner's own tests expect. Here they show that the
// pipeline hands the planner's result on unchanged and in order.
const LocalCommand kListSrc{"ls", {"-la", "src"}};
const LocalCommand kListTests{"ls", {"-la", "tests"}};
const LocalCommand kFindFiles{"find", {".", "-type", "f"}};

ChatMessage message(Role role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A conversation whose last user message is `text` as a one-part list, after a long earlier user
// message: compression visibly changes both.
std::vector<ChatMessage> conversation(const std::string& text) {
  // Forty short lines give the compressor something to shorten. The cases on remote routes assert
  // that the output differs from the input, which would fail if this text were too short to be
  // changed.
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "line " + std::to_string(i) + "\n";
  return {
      message(Role::System, std::string("You help with code.")),
      message(Role::User, long_text),
      message(Role::Assistant, std::string("ok")),
      message(Role::User, std::vector<ContentPart>{ContentPart::make_text(text)}),
  };
}

// Only the endpoint and the timeout differ from the defaults, so routing, compression and image
// settings are the built-in ones unless a test changes them afterwards.
config::Config config_for(const FakeHttpServer& server) {
  config::Config config;
  config.llm.endpoint = server.url("/v1/chat/completions");
  config.llm.timeout_secs = 5;
  return config;
}

Pipeline make_pipeline(config::Config config) {
  auto pipeline = Pipeline::create(std::move(config));
  EXPECT_TRUE(pipeline.has_value());
  return *std::move(pipeline);
}

// Runs the coroutine on the shared I/O thread and blocks until it ends. If it does not finish in
// time, a failure is recorded and an error result is returned, so the caller's ASSERT on the
// result ends the test instead of reading an empty value.
ProcessResult process(const Pipeline& pipeline, PipelineInput input) {
  IoThread& io = IoThread::shared();
  auto result = io.run(pipeline.process(std::move(input)));
  if (!result) {
    ADD_FAILURE() << "process() did not finish in time";
    return std::unexpected(error::ProxyError::routing("test: no result"));
  }
  return *std::move(result);
}

std::vector<std::string> messages_of(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const LogRecord& record : records) out.push_back(record.message);
  return out;
}

// "Pipeline completed in {}ms, intent={}, route={}" with any whole number of milliseconds.
void expect_completed(const std::string& line, std::string_view intent, std::string_view route) {
  // The duration varies from run to run, so it is matched as digits while the rest of the line is
  // fixed. regex_match needs the whole line to fit, so trailing text would fail too.
  const std::regex pattern("Pipeline completed in [0-9]+ms, intent=" + std::string(intent) +
                           ", route=" + std::string(route));
  EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

// Each row follows one model answer through to the result. The confidence shows which classifier
// spoke: the fenced object with a bracket says 0.9, but the expected 0.75 comes from the keywords.
// "[1, 2]" is valid JSON without being an object, so it gives Unknown at 0 and no fallback,
// whereas prose cannot be parsed and does fall back.
TEST(Pipeline, AnswerDecidesRoutePreparationAndLogs) {
  const struct {
    const char* name;
    std::string answer;
    std::string user_text;
    // Names added to the local-only routing list. SIMPLE_CODE normally goes local then remote,
    // where no commands are planned even at 0.9, so the two threshold rows need it here to reach
    // the planner at all.
    std::vector<std::string> extra_local_intents;
    Intent intent;
    float confidence;
    Route route;
    bool compressed;
    std::vector<LocalCommand> commands;
    // Whether the keyword classifier is expected to step in, which adds one warning as the second
    // log record.
    bool fallback;
  } cases[] = {
      {"shell plans both commands",
       R"({"intent":"shell","confidence":0.92,"reasoning":"listing files"})",
       "Show me what's in src and count each file",
       {},
       Intent::Shell,
       0.92f,
       Route::LocalOnly,
       false,
       {kListSrc, kFindFiles},
       false},
      {"fenced answer",
       "Here:\n```json\n{\"intent\":\"SHELL\",\"confidence\":0.9}\n```",
       "list the tests",
       {},
       Intent::Shell,
       0.9f,
       Route::LocalOnly,
       false,
       {kListTests},
       false},
      {"simple code at 0.8 plans nothing",
       R"({"intent":"simple_code","confidence":0.8})",
       "Show me what's in src and count each file",
       {"SIMPLE_CODE"},
       Intent::SimpleCode,
       0.8f,
       Route::LocalOnly,
       false,
       {},
       false},
      {"simple code at 0.81 plans",
       R"({"intent":"SIMPLECODE","confidence":0.81})",
       "Show me what's in src and count each file",
       {"SIMPLE_CODE"},
       Intent::SimpleCode,
       0.81f,
       Route::LocalOnly,
       false,
       {kListSrc, kFindFiles},
       false},
      {"meta is local but plans nothing",
       R"({"intent":"META","confidence":0.95})",
       "list src and count files",
       {},
       Intent::Meta,
       0.95f,
       Route::LocalOnly,
       false,
       {},
       false},
      {"simple code goes local then remote",
       R"({"intent":"SIMPLE_CODE","confidence":0.9})",
       "list src",
       {},
       Intent::SimpleCode,
       0.9f,
       Route::LocalThenRemote,
       true,
       {},
       false},
      {"architecture goes remote",
       R"({"intent":"architecture","confidence":0.99})",
       "Design a plugin system",
       {},
       Intent::Architecture,
       0.99f,
       Route::RemoteOnly,
       true,
       {},
       false},
      {"array answer is unknown at 0, no fallback",
       "[1, 2]",
       "list the src",
       {},
       Intent::Unknown,
       0.0f,
       Route::RemoteOnly,
       true,
       {},
       false},
      {"prose answer falls back to keywords",
       "Sorry, I cannot help with that.",
       "list the src files",
       {},
       Intent::Shell,
       0.8f,
       Route::LocalOnly,
       false,
       {kListSrc},
       true},
      {"bracket in fenced object falls back",
       "```json\n{\"intent\":\"DEBUG\",\"tags\":[1],\"confidence\":0.9}\n```",
       "why does it crash",
       {},
       Intent::Debug,
       0.75f,
       Route::RemoteOnly,
       true,
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(Reply::json(200, test::chat_completion_body(c.answer)));
    config::Config config = config_for(server);
    for (const std::string& name : c.extra_local_intents) {
      config.routing.local_only_intents.push_back(name);
    }
    // Taken from the same configuration the pipeline gets, so the expected compression below uses
    // the same listing limit.
    const std::uint64_t limit = config.text_compression.max_files_in_listing;
    const Pipeline pipeline = make_pipeline(config);
    const std::vector<ChatMessage> input = conversation(c.user_text);
    // A new recorder for each row lets the checks below index the records from the start of this
    // request.
    LogRecords logs;

    ProcessResult result = process(pipeline, PipelineInput{input, {}, std::nullopt});

    ASSERT_TRUE(result.has_value()) << result.error().text();
    // One request even in the fallback rows: an answer that cannot be parsed does not make the
    // pipeline ask the model again.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(result->intent.intent, c.intent);
    // Exact float equality. The decimal in the answer must round to the same float as the literal
    // in the table, for example 0.92 to 0.92f.
    EXPECT_EQ(result->intent.confidence, c.confidence);
    EXPECT_EQ(result->route, c.route);
    // LocalThenRemote does not count as local; only LocalOnly sets the flag.
    EXPECT_EQ(result->is_local, c.route == Route::LocalOnly);
    EXPECT_EQ(result->local_commands, c.commands);
    EXPECT_TRUE(result->images.empty());
    if (c.compressed) {
      // Guards the next check. If compression did nothing, comparing with compress_messages would
      // pass even for a pipeline that skipped the stage.
      EXPECT_NE(result->messages, input);
      EXPECT_EQ(result->messages, compress_messages(input, limit));
    } else {
      EXPECT_EQ(result->messages, input);
    }

    const std::vector<std::string> lines = messages_of(logs.of(log::kPipeline));
    std::vector<std::string> want_before_last{"Stage 1: Intent Classification"};
    if (c.fallback) {
      // Must stop the test here, since lines[1] is read next.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_TRUE(
          lines[1].starts_with("LLM classification failed: Intent classification error: "
                               "Failed to parse intent classification: "))
          << lines[1];
      EXPECT_TRUE(lines[1].ends_with(", falling back to fast classifier")) << lines[1];
      // The parser's own message in the middle is not pinned down. The line's beginning and end
      // have been checked, so the line itself joins the expected list.
      want_before_last.push_back(lines[1]);
    }
    if (c.compressed) {
      want_before_last.push_back("Stage 2-4: Context Compression & Prompt Engineering");
    }
    // The extra one is the completion line, which is matched separately because of its duration.
    // As the expected list is never empty, this also makes lines.end() - 1 valid below.
    ASSERT_EQ(lines.size(), want_before_last.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), want_before_last);
    expect_completed(lines.back(), intent::to_string(c.intent), intent::to_string(c.route));

    const auto records = logs.of(log::kPipeline);
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Only the fallback record, at index 1, is a warning.
      EXPECT_EQ(records[i].level, c.fallback && i == 1 ? log::Level::Warn : log::Level::Info)
          << records[i].message;
    }
  }
}

// A refused connection takes the same road as an unreadable answer: one warning, then the keyword
// classifier, and the caller still gets a result. The warning starts with "HTTP request error"
// here, which tells a failed call from a failed parse.
TEST(Pipeline, LocalModelDownFallsBackToKeywords) {
  config::Config config;
  // A port on which nothing listens, so the connection is refused at once and the test does not
  // wait for a timeout.
  config.llm.endpoint =
      "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/v1/chat/completions";
  const Pipeline pipeline = make_pipeline(config);
  const std::vector<ChatMessage> input = conversation("Who are you?");
  LogRecords logs;

  ProcessResult result = process(pipeline, PipelineInput{input, {}, std::nullopt});

  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->intent.intent, Intent::Meta);
  EXPECT_EQ(result->intent.confidence, 0.9f);
  EXPECT_EQ(result->intent.reasoning, "Matched meta-question keywords");
  EXPECT_EQ(result->route, Route::LocalOnly);
  EXPECT_TRUE(result->is_local);
  EXPECT_EQ(result->messages, input);
  EXPECT_TRUE(result->local_commands.empty());

  const auto records = logs.of(log::kPipeline);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Stage 1: Intent Classification");
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_TRUE(records[1].message.starts_with("LLM classification failed: HTTP request error: "))
      << records[1].message;
  EXPECT_TRUE(records[1].message.ends_with(", falling back to fast classifier"));
  expect_completed(records[2].message, "META", "local_only");
  // The failed call also leaves exactly one record in the local model's own log category, next to
  // the pipeline's warning.
  EXPECT_EQ(logs.of(log::kLlm).size(), 1u);
}

// The last user message is empty, and the earlier "list the src files" is not used in its place.
// Unknown at 0 is a regular outcome here and not a failure, so the model is not contacted, the
// keywords are not tried and no warning is logged.
TEST(Pipeline, NoUserTextIsUsedWithoutAskingOrFallingBack) {
  FakeHttpServer server;
  const Pipeline pipeline = make_pipeline(config_for(server));
  std::vector<ChatMessage> input{message(Role::User, std::string("list the src files")),
                                 message(Role::User, std::string())};
  LogRecords logs;

  ProcessResult result = process(pipeline, PipelineInput{input, {}, std::nullopt});

  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->intent.intent, Intent::Unknown);
  EXPECT_EQ(result->intent.confidence, 0.0f);
  EXPECT_EQ(result->intent.reasoning, "No user message found");
  EXPECT_EQ(result->route, Route::RemoteOnly);
  // Counts connections rather than requests, so even a connection opened and left unused would
  // fail.
  EXPECT_EQ(server.connections_accepted(), 0u);
  for (const LogRecord& record : logs.of(log::kPipeline)) {
    EXPECT_NE(record.level, log::Level::Warn) << record.message;
  }
}

// Three runs share one fake server, whose answer set by respond_with stays in force for all of
// them. Images are judged only when the stage is enabled and the request has some.
TEST(Pipeline, ImageStageJudgesEachImageWhenEnabled) {
  FakeHttpServer server;
  server.respond_with(
      Reply::json(200, test::chat_completion_body(R"({"intent":"VISION","confidence":0.9})")));
  const std::vector<chat_types::ImageUrl> images{
      {"https://example.com/assets/logo.png", std::nullopt},
      {"https://example.com/shots/crash.png", "high"},
  };

  config::Config enabled = config_for(server);
  {
    const Pipeline pipeline = make_pipeline(enabled);
    LogRecords logs;
    ProcessResult result =
        process(pipeline, PipelineInput{conversation("see the screenshot"), images, {}});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_EQ(result->images.size(), 2u);
    // The expected value comes from judge_image itself, so this checks only that each image is
    // judged with the pipeline's configuration and that input order is kept. The rules have their
    // own tests.
    EXPECT_EQ(result->images[0], judge_image(images[0], enabled.image_pipeline));
    EXPECT_EQ(result->images[1], judge_image(images[1], enabled.image_pipeline));
    const std::vector<std::string> lines = messages_of(logs.of(log::kPipeline));
    // Classification, compression, images and completion, in that order, which puts the image line
    // at index 2.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Stage 5-8: Image Processing (2 images)");
  }

  config::Config disabled = config_for(server);
  disabled.image_pipeline.enabled = false;
  {
    const Pipeline pipeline = make_pipeline(disabled);
    LogRecords logs;
    ProcessResult result =
        process(pipeline, PipelineInput{conversation("see the screenshot"), images, {}});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_TRUE(result->images.empty());
    for (const std::string& line : messages_of(logs.of(log::kPipeline))) {
      EXPECT_FALSE(line.starts_with("Stage 5-8")) << line;
    }
  }

  {
    // Enabled but without images: the stage is left out altogether and does not log a line for
    // zero images.
    const Pipeline pipeline = make_pipeline(enabled);
    LogRecords logs;
    ProcessResult result =
        process(pipeline, PipelineInput{conversation("see the screenshot"), {}, {}});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_TRUE(result->images.empty());
    for (const std::string& line : messages_of(logs.of(log::kPipeline))) {
      EXPECT_FALSE(line.starts_with("Stage 5-8")) << line;
    }
  }
}

// The text asks for both a listing and a count, so the empty plan comes from the switch. The route
// stays local-only, because disabling tools affects planning and not routing.
TEST(Pipeline, ToolExecutionDisabledPlansNothing) {
  FakeHttpServer server;
  server.respond_with(
      Reply::json(200, test::chat_completion_body(R"({"intent":"SHELL","confidence":1})")));
  config::Config config = config_for(server);
  config.tool_execution.enabled = false;
  const Pipeline pipeline = make_pipeline(config);

  ProcessResult result =
      process(pipeline, PipelineInput{conversation("list src, count files"), {}, {}});

  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->route, Route::LocalOnly);
  EXPECT_TRUE(result->local_commands.empty());
}

// Cancelling must end the whole pipeline, not just the model call. If cancellation were treated as
// an ordinary call failure, the keyword classifier would take over and log a warning and a
// completion line.
TEST(Pipeline, AbandoningProcessCancelsTheLocalRequest) {
  FakeHttpServer server;
  server.respond_with(Reply::hang());
  const Pipeline pipeline = make_pipeline(config_for(server));
  IoThread& io = IoThread::shared();
  LogRecords logs;

  auto task = io.start(pipeline.process(PipelineInput{conversation("list src"), {}, {}}));
  // Waits until the request has arrived, so that the cancellation hits a call that is waiting for
  // its answer and not one that has yet to start.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  task.cancel();

  auto result = task.wait(5s);
  ASSERT_TRUE(result.has_value()) << "the abandoned call did not end";
  // The outer value only says that the task ended in time. The inner one is the pipeline's result,
  // which must be an error after a cancellation.
  EXPECT_FALSE(result->has_value());
  // The hanging server never closes first, so a closed connection shows that the cancellation
  // reached the socket.
  EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
  EXPECT_EQ(messages_of(logs.of(log::kPipeline)),
            std::vector<std::string>{"Stage 1: Intent Classification"});
  EXPECT_TRUE(logs.of(log::kLlm).empty());
}

}  // namespace
}  // namespace vestigar::pipeline
