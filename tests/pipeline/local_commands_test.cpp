/*
 * Checks how plan_local_commands turns a classification and the conversation into a list of
 * commands. The intent, its confidence and the tool configuration decide whether anything is
 * planned; the text of the last user message then decides which commands. Nothing is executed
 * here: the tests compare the planned lists only, including their order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"

namespace vestigar::pipeline {
namespace {

using chat_types::ChatMessage;
using chat_types::ContentPart;
using chat_types::Role;
using intent::Intent;

const LocalCommand kListSrc{"ls", {"-la", "src"}};
const LocalCommand kListTests{"ls", {"-la", "tests"}};
const LocalCommand kFindFiles{"find", {".", "-type", "f"}};

ChatMessage message(Role role, chat_types::MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

intent::IntentClassification classification(Intent intent, float confidence) {
  intent::IntentClassification c;
  c.intent = intent;
  c.confidence = confidence;
  c.reasoning = "test";
  return c;
}

// Listing comes before counting in the plan, and one text can ask for both. A listing needs a
// listing word and a folder, where src is preferred to tests; counting needs the word "file" as
// well. SimpleCode must be strictly above 0.8, so 0.8f plans nothing and 0.81f does, while Shell
// has no lower bound.
TEST(PlanLocalCommands, TextRules) {
  const struct {
    const char* name;
    Intent intent;
    float confidence;
    std::string text;
    std::vector<LocalCommand> want;
  } cases[] = {
      {"listing and counting",
       Intent::Shell,
       0.92f,
       "Show me what's in src and count each file",
       {kListSrc, kFindFiles}},
      {"simple code at exactly 0.8",
       Intent::SimpleCode,
       0.8f,
       "Show me what's in src and count each file",
       {}},
      {"simple code at 0.81",
       Intent::SimpleCode,
       0.81f,
       "Show me what's in src and count each file",
       {kListSrc, kFindFiles}},
      {"list the tests", Intent::Shell, 0.8f, "list the tests", {kListTests}},
      {"src wins over tests", Intent::Shell, 0.8f, "list the src tests", {kListSrc}},
      {"counting needs file", Intent::Shell, 0.8f, "how many lines", {}},
      {"how many files", Intent::Shell, 0.8f, "How many files are there?", {kFindFiles}},
      {"listing word without a folder", Intent::Shell, 0.8f, "list everything", {}},
      {"what's in tests", Intent::Shell, 0.8f, "WHAT'S IN TEST?", {kListTests}},
      {"shell at confidence 0", Intent::Shell, 0.0f, "list src", {kListSrc}},
      {"meta never plans", Intent::Meta, 0.9f, "list src and count files", {}},
      {"debug never plans", Intent::Debug, 0.99f, "list src", {}},
  };
  const config::ToolExecutionConfig tools;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatMessage> messages{message(Role::User, c.text)};
    EXPECT_EQ(plan_local_commands(classification(c.intent, c.confidence), messages, tools), c.want);
  }
}

// Each ordered comparison with NaN is false, so the threshold has to be written as "confidence
// above 0.8". The negated form, "not at or below 0.8", would let NaN through.
TEST(PlanLocalCommands, NanConfidenceDoesNotQualify) {
  std::vector<ChatMessage> messages{message(Role::User, std::string("list src"))};
  EXPECT_TRUE(
      plan_local_commands(
          classification(Intent::SimpleCode, std::numeric_limits<float>::quiet_NaN()), messages, {})
          .empty());
}

TEST(PlanLocalCommands, DisabledToolExecutionPlansNothing) {
  config::ToolExecutionConfig tools;
  tools.enabled = false;
  std::vector<ChatMessage> messages{message(Role::User, std::string("list src"))};
  EXPECT_TRUE(plan_local_commands(classification(Intent::Shell, 0.9f), messages, tools).empty());
}

// The second message decides, giving only the find command. The earlier "list src" and the later
// assistant text would each have added a listing.
TEST(PlanLocalCommands, ReadsOnlyTheLastUserMessage) {
  std::vector<ChatMessage> messages{
      message(Role::User, std::string("list src")),
      message(Role::User, std::string("count the files")),
      message(Role::Assistant, std::string("list the tests")),
  };
  EXPECT_EQ(plan_local_commands(classification(Intent::Shell, 0.9f), messages, {}),
            std::vector<LocalCommand>{kFindFiles});

  // Without a user message there is no text to match, and the system message does not stand in for
  // it.
  std::vector<ChatMessage> no_user{message(Role::System, std::string("list src"))};
  EXPECT_TRUE(plan_local_commands(classification(Intent::Shell, 0.9f), no_user, {}).empty());
}

TEST(PlanLocalCommands, PartsAreJoinedWithLineFeeds) {
  // "li" + "\n" + "st src" must not read as "list".
  std::vector<ContentPart> split{ContentPart::make_text("Li"), ContentPart::make_text("st SRC")};
  std::vector<ChatMessage> messages{message(Role::User, split)};
  EXPECT_TRUE(plan_local_commands(classification(Intent::Shell, 0.9f), messages, {}).empty());

  // The text parts become "Show\nthe SRC folder", which holds a listing word and src after
  // lower-casing. The image part in front does not stop the text from being read.
  std::vector<ContentPart> parts{ContentPart::make_image({"https://x/a.png", std::nullopt}),
                                 ContentPart::make_text("Show"),
                                 ContentPart::make_text("the SRC folder")};
  std::vector<ChatMessage> with_image{message(Role::User, parts)};
  EXPECT_EQ(plan_local_commands(classification(Intent::Shell, 0.9f), with_image, {}),
            std::vector<LocalCommand>{kListSrc});
}

}  // namespace
}  // namespace vestigar::pipeline
