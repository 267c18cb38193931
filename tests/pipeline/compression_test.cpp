/*
 * Checks how text is cut to a number of lines, first on bare strings through truncate_output, then
 * on chat messages through compress_messages. A text over the limit becomes a header with the
 * total and the limit, followed by the first lines; a text within it keeps its bytes. Only user
 * messages are changed, and their text parts are joined before the lines are counted. Expected
 * messages are mostly copies of the input with new content, so the comparison also covers the
 * other fields.
 */
#include "pipeline/compression.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vestigar::pipeline {
namespace {

using chat_types::ChatMessage;
using chat_types::ContentPart;
using chat_types::ImageUrl;
using chat_types::MessageContent;
using chat_types::Role;

std::string numbered_lines(int count, std::string_view ending = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    text += ending;
  }
  return text;
}

// Lines are counted by line feeds, plus one for an unfinished tail: "a\r\r\nb\nc" has two line
// feeds and a tail, so 3 lines. With limit 1 the first line is kept and loses just one carriage
// return, which leaves "a\r\n" below the header. The total in the header counts the whole input,
// not the part that was dropped.
TEST(TruncateOutput, Table) {
  // The largest limit guards the comparison against wrapping: a check that added one to it would
  // get 0 and cut a text of 3 lines.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    // A std::string with an explicit length is needed for the case with a NUL byte, since a C
    // string would end there. Its 7 bytes are two for é, then NUL, line feed, 2, line feed and 3.
    std::string text;
    std::uint64_t limit;
    std::string want;
  } cases[] = {
      {"at the limit unchanged", numbered_lines(20), 20, numbered_lines(20)},
      {"one over the limit", numbered_lines(21), 20,
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {"last line without line feed counts", numbered_lines(20) + "tail", 20,
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {"carriage returns dropped from kept lines", "a\r\nb\r\nc\r\n", 2,
       "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
      {"carriage returns kept when not truncated", "a\r\nb\r\n", 2, "a\r\nb\r\n"},
      {"lone carriage return is not a line end", "a\rb\nc\nd", 1,
       "[Output truncated: 3 lines -> showing first 1]\na\rb\n"},
      {"only the carriage return right before the line feed goes", "a\r\r\nb\nc", 1,
       "[Output truncated: 3 lines -> showing first 1]\na\r\n"},
      {"final line feed adds no line", "a\nb\n", 2, "a\nb\n"},
      {"empty text has no lines", "", 0, ""},
      {"limit zero", "x", 0, "[Output truncated: 1 lines -> showing first 0]\n"},
      {"limit zero, several lines", "x\ny\n", 0,
       "[Output truncated: 2 lines -> showing first 0]\n"},
      {"single line feed is one empty line", "\n", 0,
       "[Output truncated: 1 lines -> showing first 0]\n"},
      {"empty lines count", "\n\n\n", 2, "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
      {"huge limit", numbered_lines(3), kMax, numbered_lines(3)},
      {"non-ASCII and NUL bytes kept", std::string("é\0\n2\n3", 7), 1,
       "[Output truncated: 3 lines -> showing first 1]\n" + std::string("é\0\n", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_output(c.text, c.limit), c.want);
  }
}

ChatMessage make(Role role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// With a limit of 2, the system, assistant and tool messages are all long enough to be cut if
// their role were ignored. They must come back equal to the input, in the same positions.
TEST(CompressMessages, OnlyUserMessagesChange) {
  const std::string long_text = numbered_lines(3000);
  ChatMessage named_user = make(Role::User, MessageContent(numbered_lines(3)));
  // These fields are filled in on a user message so that the comparison shows whether they survive
  // when the content is replaced.
  named_user.name = "alice";
  named_user.tool_call_id = "call-1";
  named_user.tool_calls = std::vector<chat_types::ToolCall>{
      {"id", "function", chat_types::ToolCallFunction{"f", "{}"}}};
  // Joined with a line feed, the two texts give "first\nsecond\nthird": 3 lines, one over the
  // limit, although neither part exceeds it alone. The image between them does not break the join.
  const std::vector<ContentPart> parts{
      ContentPart{ContentPart::Kind::Text, "first", {}},
      ContentPart{ContentPart::Kind::ImageUrl, {}, ImageUrl{"https://x/a.png", std::nullopt}},
      ContentPart{ContentPart::Kind::Text, "second\nthird", {}},
  };
  const std::vector<ChatMessage> input{
      make(Role::System, MessageContent(long_text)),
      make(Role::User, MessageContent(numbered_lines(5))),
      make(Role::Assistant, MessageContent(long_text)),
      make(Role::Tool, MessageContent(parts)),
      make(Role::User, MessageContent(parts)),
      named_user,
      make(Role::User, MessageContent(std::string())),
  };

  const std::vector<ChatMessage> got = compress_messages(input, 2);

  ChatMessage named_want = named_user;
  named_want.content =
      MessageContent("[Output truncated: 3 lines -> showing first 2]\nline 1\nline 2\n");
  const std::vector<ChatMessage> want{
      input[0],
      make(Role::User,
           MessageContent("[Output truncated: 5 lines -> showing first 2]\nline 1\nline 2\n")),
      input[2],
      input[3],
      // The text parts become one, in the first one's place; the image stays.
      make(Role::User, MessageContent(std::vector<ContentPart>{
                           ContentPart::make_text(
                               "[Output truncated: 3 lines -> showing first 2]\nfirst\nsecond\n"),
                           parts[1]})),
      named_want,
      make(Role::User, MessageContent(std::string())),
  };
  // The size must match before the loop, which indexes got by the positions of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], want[i]);
  }
}

// Texts read from a request may be held in their escaped form: lines are counted in the text,
// and a text within the limit is left as it is held.
TEST(CompressMessages, TextsHeldEscapedAreCountedByTheirLines) {
  using chat_types::JsonString;
  // Held as `x\\ny\nz`: a backslash before an n, then a newline: two lines.
  const JsonString within = JsonString::from_escaped(R"(x\\ny\nz)", 6);
  // Counting each \n seen in the escaped form would go wrong: the first text has two such places
  // but only one real line feed, so it would seem to have 3 lines and be cut. This one decodes to
  // a, b and c\n with a literal backslash, which is 3 lines. The numbers 6 and 7 match the decoded
  // lengths.
  const JsonString over = JsonString::from_escaped(R"(a\nb\nc\\n)", 7);
  // Without this the later check on got[0] would prove nothing, because that check relies on the
  // text being held escaped from the start.
  ASSERT_TRUE(within.escaped());
  const std::vector<ChatMessage> got = compress_messages(
      {make(Role::User, MessageContent(within)), make(Role::User, MessageContent(over))}, 2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].content.is_text());
  EXPECT_TRUE(got[0].content.as_text().escaped()) << "the text was replaced by a copy";
  EXPECT_EQ(got[0].content.text(), "x\\ny\nz");
  EXPECT_EQ(got[1].content.text(), "[Output truncated: 3 lines -> showing first 2]\na\nb\n");
}

// The member's value is passed as JSON text, such as {"data":"AA"}, and is stored in extra under
// the member's name, next to the part's type.
ContentPart other_part(std::string type, std::string member, std::string value) {
  ContentPart part;
  part.kind = ContentPart::Kind::Other;
  part.type = std::move(type);
  part.extra = {{std::move(member), std::move(value)}};
  return part;
}

// The part is taken by value, so adding a member to the shared image constant changes only the
// returned copy.
ContentPart with_extra(ContentPart part, std::string key, std::string value) {
  part.extra.push_back({std::move(key), std::move(value)});
  return part;
}

// The form of the result depends on the parts: if one is not text, the list stays a list; if all
// are text, or there are none, the content becomes a plain string. This holds even when the limit
// cuts nothing.
TEST(CompressMessages, PartsFormKeepsEveryPartThatIsNotText) {
  const ContentPart image = ContentPart::make_image(ImageUrl{"https://x/a.png", "low"});
  const ContentPart audio = other_part("input_audio", "input_audio", R"({"data":"AA"})");
  const ContentPart file = other_part("file", "file", R"({"file_id":"f"})");
  // Fits both cases that are cut: "1\n2" joined with "3", and the single part "1\n2\n3", each have
  // 3 lines against a limit of 2.
  const std::string cut = "[Output truncated: 3 lines -> showing first 2]\n";
  struct Case {
    const char* name;
    std::vector<ContentPart> parts;
    std::uint64_t limit;
    // A MessageContent can hold either a part list or a plain string, and the cases expect both.
    MessageContent want;
  };
  const Case cases[] = {
      {"short text parts join in the first one's place, even when nothing is cut",
       {ContentPart::make_text("a"), image, ContentPart::make_text("b")},
       20,
       std::vector<ContentPart>{ContentPart::make_text("a\nb"), image}},
      {"the joined text is what gets cut",
       {image, ContentPart::make_text("1\n2"), audio, ContentPart::make_text("3"), file},
       2,
       std::vector<ContentPart>{image, ContentPart::make_text(cut + "1\n2\n"), audio, file}},
      {"a part of another type alone keeps the parts form",
       {ContentPart::make_text("x"), file},
       20,
       std::vector<ContentPart>{ContentPart::make_text("x"), file}},
      {"no text part: nothing to cut, nothing added",
       {image, audio},
       0,
       std::vector<ContentPart>{image, audio}},
      {"the first text part keeps its own members, later ones go with their text",
       {with_extra(ContentPart::make_text("a"), "cache_control", R"({"type":"ephemeral"})"),
        with_extra(image, "vendor", "1"),
        with_extra(ContentPart::make_text("b"), "cache_control", "{}")},
       20,
       std::vector<ContentPart>{
           with_extra(ContentPart::make_text("a\nb"), "cache_control", R"({"type":"ephemeral"})"),
           with_extra(image, "vendor", "1")}},
      {"text parts only become plain text, even when short",
       {ContentPart::make_text("look"), ContentPart::make_text("here")},
       20,
       MessageContent(std::string("look\nhere"))},
      {"text parts only, cut",
       {ContentPart::make_text("1\n2\n3")},
       2,
       MessageContent(cut + "1\n2\n")},
      {"no parts at all become the empty text", {}, 20, MessageContent(std::string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMessage user = make(Role::User, MessageContent(c.parts));
    user.name = "ann";
    user.extra = {{"vendor", "true"}};
    // Copied before the content is replaced, so name and extra must come back unchanged in every
    // case.
    ChatMessage want = user;
    want.content = c.want;
    const std::vector<ChatMessage> got = compress_messages({user}, c.limit);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
  }
}

// The limit of 1 would cut the developer's 3-line text if that role were treated like a user. The
// assistant messages have no text at all, one null and one absent, and must not gain an empty
// string or a header.
TEST(CompressMessages, OtherRolesKeepTheirPartsAndMissingContent) {
  const std::vector<ContentPart> parts{ContentPart::make_text("1\n2\n3"),
                                       ContentPart::make_image(ImageUrl{"u", std::nullopt})};
  ChatMessage developer = make(Role::Developer, MessageContent(parts));
  ChatMessage calls = make(Role::Assistant, MessageContent(MessageContent::Missing::Null));
  calls.tool_calls = std::vector<chat_types::ToolCall>{
      {"id", "function", chat_types::ToolCallFunction{"f", "{}"}}};
  ChatMessage absent = make(Role::Assistant, MessageContent(MessageContent::Missing::Absent));
  // This value spells out three lines but sits in extra, not in the content, so it must not be
  // counted or cut.
  absent.extra = {{"reasoning_content", R"("1\n2\n3")"}};
  const std::vector<ChatMessage> input{developer, calls, absent};
  EXPECT_EQ(compress_messages(input, 1), input);
}

}  // namespace
}  // namespace vestigar::pipeline
