/*
 * Checks how JSON text becomes a chat request or a chat response, and which error comes back when
 * it does not. The rejection tests walk tables of documents and compare the kind of the error and
 * its message, for requests down to line and column, so a change of wording or of the byte an
 * error is reported at breaks them. The accepting tests look at the fields that were read, or
 * write the request back with write_request and compare the text, which also shows what was left
 * out and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chat_types/chat_json.hpp"
#include "read_paths.hpp"

namespace vestigar::chat_types {
namespace {

// One document that must be refused. The message is compared whole, line and column included. The
// views point at string literals, which outlive the table; a document put together at run time
// needs an owner, as in the Case of RejectsIncompleteAnswers.
struct FailureCase {
  const char* name;
  std::string_view input;
  std::string_view message;
};

// Fixture of the request tests. They are parameterised through ReadPaths, yet no body here looks
// at the parameter: an expectation has to hold for whichever value the suite runs with.
class ReadRequest : public ReadPaths {
 protected:
  // Runs one row of a failure table. The trace puts the row's name into a failure report, since
  // the line number is the same for the whole table. When a document is accepted by mistake,
  // ASSERT_FALSE keeps error() from being asked of a good result and leaves just this function, so
  // the caller's loop goes on with the next row.
  void expect_failure(const FailureCase& c, ReadError::Kind kind) const {
    SCOPED_TRACE(c.name);
    auto result = read_request(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().kind, kind);
  }
};
VESTIGAR_READ_PATHS(ReadRequest);

class ReadResponse : public ReadPaths {};
VESTIGAR_READ_PATHS(ReadResponse);

// Valid JSON that is not a request: the message names the rule and the position of the last byte
// read (closing quote, last digit, bracket).
TEST_P(ReadRequest, RejectsDocumentsThatAreNotRequests) {
  // Where an error is reported depends on when it can be known. In {"messages":[]} the missing
  // model is certain only at the closing brace, column 15. A null content is refused on the spot,
  // column 54, when the user role came first, but at the closing brace of the message, column 55,
  // when the role follows it. Content that fits no variant is reported at its end: in the row
  // "text part with number text" the number stands at column 74, the error at 103, the end of the
  // array.
  const FailureCase cases[] = {
      {"missing model", R"json({"messages":[]})json", "missing field `model` at line 1 column 15"},
      {"missing messages", R"json({"model":"m"})json",
       "missing field `messages` at line 1 column 13"},
      {"content null", R"json({"model":"m","messages":[{"role":"user","content":null}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 54"},
      {"content null before a user role",
       R"json({"model":"m","messages":[{"content":null,"role":"user"}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 55"},
      {"content null on a tool message",
       R"json({"model":"m","messages":[{"role":"tool","content":null,"tool_call_id":"c"}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 54"},
      {"content null on a developer message",
       R"json({"model":"m","messages":[{"role":"developer","content":null}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 59"},
      {"content absent on a user message", R"json({"model":"m","messages":[{"role":"user"}]})json",
       "missing field `content` at line 1 column 40"},
      {"content absent on a system message",
       R"json({"model":"m","messages":[{"role":"system","name":"x"}]})json",
       "missing field `content` at line 1 column 53"},
      {"content absent and no role", R"json({"model":"m","messages":[{"x":1}]})json",
       "missing field `role` at line 1 column 32"},
      {"assistant content a number",
       R"json({"model":"m","messages":[{"role":"assistant","content":1}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 56"},
      {"tool without name",
       R"json({"model":"m","messages":[],"tools":[{"type":"function","function":{"parameters":{}}}]})json",
       "missing field `name` at line 1 column 83"},
      {"tool description a number",
       R"json({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":2}}]})json",
       "invalid type: integer `2`, expected a string at line 1 column 93"},
      {"role capitalised", R"json({"model":"m","messages":[{"role":"User","content":"hi"}]})json",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`, "
       "`developer` at line 1 column 39"},
      {"role unknown", R"json({"model":"m","messages":[{"role":"admin","content":"hi"}]})json",
       "unknown variant `admin`, expected one of `system`, `user`, `assistant`, `tool`, "
       "`developer` at line 1 column 40"},
      {"role number", R"json({"model":"m","messages":[{"role":1,"content":"hi"}]})json",
       "invalid type: integer `1`, expected enum Role at line 1 column 34"},
      {"stop as number", R"json({"model":"m","messages":[],"stop":7})json",
       "invalid type: integer `7`, expected a sequence at line 1 column 35"},
      {"stop as object", R"json({"model":"m","messages":[],"stop":{}})json",
       "invalid type: map, expected a sequence at line 1 column 35"},
      {"stop with number", R"json({"model":"m","messages":[],"stop":["a",2]})json",
       "invalid type: integer `2`, expected a string at line 1 column 40"},
      {"max tokens float", R"json({"model":"m","messages":[],"max_tokens":100.0})json",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 45"},
      {"max tokens exponent", R"json({"model":"m","messages":[],"max_tokens":1e2})json",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 43"},
      {"max tokens negative", R"json({"model":"m","messages":[],"max_tokens":-1})json",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {"max tokens past u32", R"json({"model":"m","messages":[],"max_tokens":4294967296})json",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {"max tokens past u64",
       R"json({"model":"m","messages":[],"max_tokens":18446744073709551616})json",
       "invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 column 60"},
      {"max tokens string", R"json({"model":"m","messages":[],"max_tokens":"5"})json",
       "invalid type: string \"5\", expected u32 at line 1 column 43"},
      {"temperature string", R"json({"model":"m","messages":[],"temperature":"hot"})json",
       "invalid type: string \"hot\", expected f32 at line 1 column 46"},
      {"stream string", R"json({"model":"m","messages":[],"stream":"yes"})json",
       "invalid type: string \"yes\", expected a boolean at line 1 column 41"},
      {"model null", R"json({"model":null,"messages":[]})json",
       "invalid type: null, expected a string at line 1 column 13"},
      {"model number", R"json({"model":5,"messages":[]})json",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"model object", R"json({"model":{"a":1},"messages":[]})json",
       "invalid type: map, expected a string at line 1 column 10"},
      {"messages object", R"json({"model":"m","messages":{}})json",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {"message null", R"json({"model":"m","messages":[null]})json",
       "invalid type: null, expected struct ChatMessage at line 1 column 29"},
      {"message string", R"json({"model":"m","messages":["hi"]})json",
       "invalid type: string \"hi\", expected struct ChatMessage at line 1 column 29"},
      {"duplicate role",
       R"json({"model":"m","messages":[{"role":"user","role":"user","content":"a"}]})json",
       "duplicate field `role` at line 1 column 46"},
      {"duplicate after null",
       R"json({"model":"m","messages":[],"temperature":null,"temperature":0.5})json",
       "duplicate field `temperature` at line 1 column 59"},
      {"duplicate through escape", R"json({"model":"a","mod\u0065l":"b","messages":[]})json",
       "duplicate field `model` at line 1 column 25"},
      {"content number", R"json({"model":"m","messages":[{"role":"user","content":5}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 51"},
      {"content object",
       R"json({"model":"m","messages":[{"role":"user","content":{"type":"text","text":"a"}}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 76"},
      {"part type a number",
       R"json({"model":"m","messages":[{"role":"user","content":[{"type":3,"text":"x"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 73"},
      {"text before its tag, not a string",
       R"json({"model":"m","messages":[{"role":"user","content":[{"text":["x"],"type":"text"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 80"},
      {"text twice, before and after its tag",
       R"json({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text","text":"b"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 89"},
      {"text twice before its tag",
       R"json({"model":"m","messages":[{"role":"user","content":[{"text":"a","text":"b","type":"text"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 89"},
      {"image before its tag, without url",
       R"json({"model":"m","messages":[{"role":"user","content":[{"image_url":{"u":1},"type":"image_url"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 92"},
      {"array form part of another type",
       R"json({"model":"m","messages":[{"role":"user","content":[["input_audio",{}]]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 70"},
      {"part without text",
       R"json({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 67"},
      {"part without type",
       R"json({"model":"m","messages":[{"role":"user","content":[{"text":"a"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 64"},
      {"image without url",
       R"json({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"detail":"low"}}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 101"},
      {"text part with number text",
       R"json({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":1},{"type":"text","text":"b"}]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 103"},
      {"part scalar", R"json({"model":"m","messages":[{"role":"user","content":["a"]}]})json",
       "data did not match any variant of untagged enum MessageContent at line 1 column 55"},
      {"tool choice number", R"json({"model":"m","messages":[],"tool_choice":5})json",
       "data did not match any variant of untagged enum ToolChoice at line 1 column 42"},
      {"tool choice without function",
       R"json({"model":"m","messages":[],"tool_choice":{"type":"function"}})json",
       "data did not match any variant of untagged enum ToolChoice at line 1 column 60"},
      {"tool choice bad name",
       R"json({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":1}}})json",
       "data did not match any variant of untagged enum ToolChoice at line 1 column 82"},
      {"tool call without arguments",
       R"json({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}]}]})json",
       "missing field `arguments` at line 1 column 123"},
      {"tool without function",
       R"json({"model":"m","messages":[],"tools":[{"type":"function"}]})json",
       "missing field `function` at line 1 column 55"},
      {"tool with null function",
       R"json({"model":"m","messages":[],"tools":[{"type":"function","function":null}]})json",
       "invalid type: null, expected struct ToolFunction at line 1 column 70"},
      {"function tool call without function",
       R"json({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":"function","id":"c"}]}]})json",
       "missing field `function` at line 1 column 87"},
      {"array form too short", R"json({"model":"m","messages":[["user","hi"]]})json",
       "invalid length 2, expected struct ChatMessage with 5 elements at line 1 column 38"},
      {"array form too long",
       R"json({"model":"m","messages":[["user","hi",null,null,null,1]]})json",
       "invalid length 6, expected struct ChatMessage with 5 elements at line 1 column 55"},
      {"array form one field", R"json({"model":"m","messages":[],"stream_options":[]})json",
       "invalid length 0, expected struct StreamOptions with 1 element at line 1 column 46"},
      {"top level string", R"json("x")json",
       "invalid type: string \"x\", expected struct ChatCompletionRequest at line 1 column 3"},
      {"top level empty array", R"json([])json",
       "invalid length 0, expected struct ChatCompletionRequest with 10 elements at line 1 column "
       "2"},
      {"position on later line", "{\n  \"model\": 5,\n  \"messages\": []\n}",
       "invalid type: integer `5`, expected a string at line 2 column 12"},
      {"columns count bytes", "{\"model\":\"\xc3\xa9\",\"messages\":[],\"max_tokens\":-1}",
       "invalid value: integer `-1`, expected u32 at line 1 column 43"},
      {"line and column restart after a line feed",
       "{\"model\":\"m\",\"messages\":[\n  {\"role\":\"user\",\"content\":\"\xc3\xbc\"},\n  "
       "{\"role\":\"bot\",\"content\":\"x\"}]}",
       "unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool`, "
       "`developer` at line 3 column 15"},
      {"missing field on later line", "{\n  \"messages\": []\n}",
       "missing field `model` at line 3 column 1"},
  };
  for (const auto& c : cases) expect_failure(c, ReadError::Kind::Data);
}

// Not JSON at all; a document that is both not JSON and not a request is reported as not JSON.
TEST_P(ReadRequest, RejectsDocumentsThatAreNotJson) {
  const FailureCase cases[] = {
      {"empty input", R"json()json", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "  \n", "EOF while parsing a value at line 2 column 0"},
      {"unterminated object", R"json({"model":"m")json",
       "EOF while parsing a value at line 1 column 12"},
      {"missing colon", R"json({"model" "m"})json", "syntax error at line 1 column 10"},
      {"trailing characters", R"json({"model":"m","messages":[]} x)json",
       "trailing characters at line 1 column 29"},
      {"second document", R"json({"model":"m","messages":[]}{})json",
       "trailing characters at line 1 column 28"},
      {"trailing comma", R"json({"model":"m","messages":[],})json",
       "syntax error at line 1 column 28"},
      {"raw control character", "{\"model\":\"a\x01\",\"messages\":[]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"lone high surrogate", R"json({"model":"\ud800","messages":[]})json",
       "lone surrogate in hex escape at line 1 column 17"},
      {"lone low surrogate", R"json({"model":"\udc00","messages":[]})json",
       "lone surrogate in hex escape at line 1 column 12"},
      {"number out of range", R"json({"model":"m","messages":[],"temperature":1e400})json",
       "number out of range at line 1 column 46"},
      {"number out of range in unknown key", R"json({"model":"m","messages":[],"x":[-1e400]})json",
       "number out of range at line 1 column 38"},
      {"data mismatch before syntax error", R"json({"model":5,"messages":[] x)json",
       "syntax error at line 1 column 26"},
      {"data mismatch before trailing data", R"json({"model":5,"messages":[]} x)json",
       "trailing characters at line 1 column 27"},
      {"data mismatch before big number", R"json({"model":5,"messages":[],"t":1e999})json",
       "number out of range at line 1 column 34"},
      {"invalid UTF-8 in a string", "{\"model\":\"a\xff\",\"messages\":[]}",
       "invalid UTF-8 at line 1 column 12"},
      {"truncated UTF-8 sequence", "{\"model\":\"\xc3\",\"messages\":[]}",
       "invalid UTF-8 at line 1 column 11"},
      {"encoded surrogate", "{\"model\":\"\xed\xa0\x80\",\"messages\":[]}",
       "invalid UTF-8 at line 1 column 11"},
  };
  for (const auto& c : cases) expect_failure(c, ReadError::Kind::Syntax);
}

// The brackets are balanced, so only the depth is wrong with the document. The limit holds under
// an unknown key as well, and going past it is reported as Syntax although the grammar is kept.
TEST_P(ReadRequest, NestingBeyondTheLimitIsASyntaxFailure) {
  std::string deep = R"({"model":"m","messages":[],"x":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  auto result = read_request(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ReadError::Kind::Syntax);
  // 128 levels including the outer object: the 128th bracket (column 31 + 128) is one too many.
  EXPECT_EQ(result.error().message, "recursion limit exceeded at line 1 column 159");

  // A tool's parameters may nest as deep as the limit allows.
  std::string params = std::string(100, '[') + std::string(100, ']');
  // The 100 arrays sit inside four more levels, the request, the tools array, the tool and its
  // function, which makes 104 and stays under the limit of 128.
  auto tool = read_request(
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)" +
      params + "}}]}");
  ASSERT_TRUE(tool.has_value()) << tool.error().message;
}

TEST_P(ReadRequest, MinimalRequestLeavesOptionalsAbsent) {
  auto result = read_request(R"({"model":"gpt","messages":[]})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->model, "gpt");
  EXPECT_TRUE(result->messages.empty());
  EXPECT_FALSE(result->temperature);
  EXPECT_FALSE(result->top_p);
  EXPECT_FALSE(result->max_tokens);
  // Absent is not the same as false: a stream given as false is kept, as AcceptsArrayFormOfRecords
  // shows, so there must be no value at all here.
  EXPECT_FALSE(result->stream);
  EXPECT_FALSE(result->stream_options);
  EXPECT_FALSE(result->tools);
  EXPECT_FALSE(result->tool_choice);
  EXPECT_FALSE(result->stop);
}

// An explicit null means the same as a missing key, for the request as for a message. Content
// differs: the failure table refuses null there for a user message.
TEST_P(ReadRequest, NullOptionalsAreAbsent) {
  auto result = read_request(
      R"({"model":"m","messages":[{"role":"user","content":"hi","name":null,"tool_call_id":null,"tool_calls":null}],"temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Writing the request back checks the optionals together, for a field read as some default would
  // turn up in the text. This relies on write_request leaving out absent fields instead of writing
  // null.
  EXPECT_EQ(write_request(*result), R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
}

// One document with the ten fields of a request and the five of a message filled in, so a field
// that is dropped or read into the wrong member shows up below.
TEST_P(ReadRequest, ReadsEveryField) {
  auto result = read_request(R"({
    "model": "gpt-4o",
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "https://x/y.png", "detail": "low"}}
      ], "name": "ann"},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "ls", "arguments": "{\"a\":1}"}}
      ]},
      {"role": "tool", "content": "ok", "tool_call_id": "c1"}
    ],
    "temperature": 0.7, "top_p": 1, "max_tokens": 4294967295, "stream": true,
    "stream_options": {"include_usage": false},
    "tools": [{"type": "function", "function": {"name": "ls", "description": "list", "parameters": {"type": "object"}}}],
    "tool_choice": {"type": "function", "function": {"name": "ls"}},
    "stop": ["END"]
  })");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const ChatCompletionRequest& r = *result;
  EXPECT_EQ(r.model, "gpt-4o");
  // ASSERT stands where later lines index or dereference: going on with a wrong size or an empty
  // optional would be undefined behaviour, not a plain test failure.
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, Role::System);
  EXPECT_EQ(r.messages[0].content, MessageContent(std::string("be brief")));
  EXPECT_EQ(r.messages[1].role, Role::User);
  ASSERT_FALSE(r.messages[1].content.is_text());
  ASSERT_EQ(r.messages[1].content.parts().size(), 2u);
  EXPECT_EQ(r.messages[1].content.parts()[0], ContentPart::make_text("look"));
  EXPECT_EQ(r.messages[1].content.parts()[1],
            ContentPart::make_image(ImageUrl{"https://x/y.png", "low"}));
  EXPECT_EQ(r.messages[1].name, "ann");
  EXPECT_EQ(r.messages[2].role, Role::Assistant);
  ASSERT_TRUE(r.messages[2].tool_calls);
  ASSERT_EQ(r.messages[2].tool_calls->size(), 1u);
  // The arguments are JSON inside a JSON string. They lose one level of escaping and stay text,
  // the seven characters {"a":1}, instead of being parsed into an object.
  EXPECT_EQ((*r.messages[2].tool_calls)[0],
            (ToolCall{"c1", "function", ToolCallFunction{"ls", R"({"a":1})"}}));
  EXPECT_EQ(r.messages[3].role, Role::Tool);
  EXPECT_EQ(r.messages[3].tool_call_id, "c1");
  // The comparison is exact, so 0.7 must come out as the very float that the literal 0.7f gives.
  EXPECT_EQ(r.temperature, 0.7f);
  EXPECT_EQ(r.top_p, 1.0f);
  EXPECT_EQ(r.max_tokens, 4294967295u);
  EXPECT_EQ(r.stream, true);
  ASSERT_TRUE(r.stream_options);
  // Compared as an optional so that only a false that was given passes; an absent include_usage is
  // not equal to it.
  EXPECT_EQ(r.stream_options->include_usage, std::optional<bool>(false));
  ASSERT_TRUE(r.tools);
  ASSERT_EQ(r.tools->size(), 1u);
  ASSERT_TRUE((*r.tools)[0].function);
  EXPECT_EQ((*r.tools)[0].function->description, "list");
  ASSERT_TRUE((*r.tools)[0].function->parameters);
  // The parameters are kept as JSON text, but not byte for byte: the space after the colon in the
  // document is gone.
  EXPECT_EQ((*r.tools)[0].function->parameters->text(), R"({"type":"object"})");
  ASSERT_TRUE(r.tool_choice);
  EXPECT_EQ(*r.tool_choice, ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"ls"}}));
  EXPECT_EQ(r.stop, Stop(std::vector<std::string>{"END"}));
}

// Values at the edges of what a u32 and a float take. The refused ones, such as -1, 4294967296 and
// 1e400, stand in the two failure tables.
TEST_P(ReadRequest, AcceptsBoundaryValues) {
  struct Case {
    const char* name;
    std::string_view extra;  // appended to a minimal request
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
  };
  // A number past the range of a double is a syntax error, but 1e39 fits a double and exceeds only
  // the float, so it becomes infinity. 3.4028235e38 lies slightly above the largest float, about
  // 3.402823466e38, and rounds down to it. 1e-50 is below the smallest positive float, about
  // 1.4e-45, and becomes zero. For max_tokens, -0 counts as the integer 0.
  const Case cases[] = {
      {"largest u32", R"("max_tokens":4294967295)", 4294967295u, std::nullopt},
      {"zero", R"("max_tokens":0)", 0u, std::nullopt},
      {"negative zero", R"("max_tokens":-0)", 0u, std::nullopt},
      {"integer temperature", R"("temperature":2)", std::nullopt, 2.0f},
      {"negative temperature", R"("temperature":-0.5)", std::nullopt, -0.5f},
      {"exponent temperature", R"("temperature":7e-1)", std::nullopt, 0.7f},
      {"beyond float range", R"("temperature":1e39)", std::nullopt,
       std::numeric_limits<float>::infinity()},
      {"negative beyond float range", R"("temperature":-1e39)", std::nullopt,
       -std::numeric_limits<float>::infinity()},
      {"just above FLT_MAX rounds down", R"("temperature":3.4028235e38)", std::nullopt,
       std::numeric_limits<float>::max()},
      {"tiny", R"("temperature":1e-50)", std::nullopt, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result =
        read_request(std::string(R"({"model":"m","messages":[],)") + std::string(c.extra) + "}");
    // Inside the test body this ASSERT ends the whole test, so rows after a refused document do
    // not run; the trace tells which row it was.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->max_tokens, c.max_tokens);
    EXPECT_EQ(result->temperature, c.temperature);
  }
}

// Members that no record names must survive reading and writing at whichever level they stand,
// from the request down to an image url or the function of a tool call.
TEST_P(ReadRequest, KeepsUnknownKeysAtEveryLevel) {
  // The model inside x checks that names count only at their own level: it neither sets the
  // request's model nor makes it a duplicate. strict stands at two levels of one tool, true
  // outside and false inside, so a mix-up would show.
  auto result = read_request(R"({
    "x": {"deep": [1, {"model": 2}, "s\n", null, true, 1e300, -5]},
    "model": "m",
    "user": "someone",
    "messages": [{"role": "user", "extra": [[]], "content": [
      {"type": "text", "text": "t", "cache_control": {"type": "ephemeral"}},
      {"type": "image_url", "image_url": {"url": "u", "w": 3}, "z": "\u00e9"}
    ]}, {"role": "assistant", "content": "", "tool_calls": [
      {"id": "c", "type": "function", "index": 0, "function": {"name": "f", "arguments": "", "x": null}}
    ]}],
    "tools": [{"type": "function", "strict": true, "function": {"name": "f", "description": "d", "parameters": {}, "strict": false}}],
    "stream_options": {"include_usage": true, "more": 1},
    "tool_choice": {"type": "function", "function": {"name": "f", "x": 1}, "y": 2},
    "n": 3
  })");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(
      write_request(*result),
      "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
      "\"t\","
      "\"cache_control\":{\"type\":\"ephemeral\"}},{\"type\":\"image_url\",\"image_url\":{\"url\":"
      "\"u\","
      "\"w\":3},\"z\":\"\xc3\xa9\"}],\"extra\":[[]]},{\"role\":\"assistant\",\"content\":\"\","
      "\"tool_calls\":[{"
      "\"id\":\"c\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"\",\"x\":"
      "null},"
      "\"index\":0}]}],\"stream_options\":{\"include_usage\":true,\"more\":1},\"tools\":[{\"type\":"
      "\"function\",\"function\":{\"name\":\"f\",\"description\":\"d\",\"parameters\":{},"
      "\"strict\":false},"
      "\"strict\":true}],\"tool_choice\":{\"type\":\"function\",\"function\":{\"name\":\"f\",\"x\":"
      "1},"
      "\"y\":2},\"x\":{\"deep\":[1,{\"model\":2},\"s\\n\",null,true,1e300,-5]},\"user\":"
      "\"someone\",\"n\":3}");
}

// Sets the unnamed members of a finished part, so a table row can state its expectation in one
// expression. These belong to the part itself; those of an image url go into the third member of
// ImageUrl.
ContentPart with_extra(ContentPart part, ExtraMembers extra) {
  part.extra = std::move(extra);
  return part;
}

// The type key decides how the other members are read, and JSON lets it come last. A text or
// image_url met before it must be held until the type is known, and then becomes either the
// payload of the part or an unnamed member.
TEST_P(ReadRequest, ContentPartsAreTaggedAnywhereInTheObject) {
  struct Case {
    const char* name;
    std::string_view content;
    ContentPart want;
  };
  // Only the payload that belongs to the type is interpreted: a text part with an image_url of 5
  // is accepted and keeps the 5 as raw JSON. In the row with control characters the expected
  // string is given its length, 4, because it starts with a NUL byte, at which construction from a
  // plain literal would stop.
  const Case cases[] = {
      {"tag last", R"([{"text":"a","type":"text"}])", ContentPart::make_text("a")},
      {"text part keeps an image_url as an unnamed member",
       R"([{"type":"text","text":"a","image_url":5}])",
       with_extra(ContentPart::make_text("a"), {{"image_url", "5"}})},
      {"image part keeps a text as an unnamed member",
       R"([{"image_url":{"url":"u"},"text":{"x":[1]},"type":"image_url"}])",
       with_extra(ContentPart::make_image(ImageUrl{"u", std::nullopt}),
                  {{"text", R"({"x":[1]})"}})},
      {"text before the tag", R"([{"text":"a\"\n\u00e9","type":"text"}])",
       ContentPart::make_text("a\"\n\xc3\xa9")},
      {"text with control characters before the tag",
       R"([{"text":"\u0000\u001f\t\\","type":"text"}])",
       ContentPart::make_text(std::string("\0\x1f\t\\", 4))},
      {"image before the tag", R"([{"image_url":{"url":"u","detail":"low"},"type":"image_url"}])",
       ContentPart::make_image(ImageUrl{"u", "low"})},
      {"image with an unnamed member before the tag",
       R"([{"image_url":{"v":[],"url":"u"},"type":"image_url"}])",
       ContentPart::make_image(ImageUrl{"u", std::nullopt, {{"v", "[]"}}})},
      {"image with detail", R"([{"type":"image_url","image_url":{"detail":"high","url":"u"}}])",
       ContentPart::make_image(ImageUrl{"u", "high"})},
      {"image with null detail", R"([{"type":"image_url","image_url":{"url":"u","detail":null}}])",
       ContentPart::make_image(ImageUrl{"u", std::nullopt})},
      {"array form text part", R"([["text","a"]])", ContentPart::make_text("a")},
      {"array form image part", R"([["image_url",["u",null]]])",
       ContentPart::make_image(ImageUrl{"u", std::nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result =
        read_request(std::string(R"({"model":"m","messages":[{"role":"user","content":)") +
                     std::string(c.content) + "}]}");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->messages.size(), 1u);
    // A single text part must not be folded into plain text: the content stays in the form it
    // arrived in.
    ASSERT_FALSE(result->messages[0].content.is_text());
    ASSERT_EQ(result->messages[0].content.parts().size(), 1u);
    EXPECT_EQ(result->messages[0].content.parts()[0], c.want);
  }
}

// Records may also come as arrays, with the fields by position and null for those left out. The
// count must match, as the failure table shows with 2 and 6 elements for a message of 5.
TEST_P(ReadRequest, AcceptsArrayFormOfRecords) {
  // The ten elements are, in order, model, messages, temperature, top_p, max_tokens, stream,
  // stream_options, tools, tool_choice and stop, so 0.5, null, 7 leaves top_p absent. The second
  // message is an object next to an array, so the form is chosen for each record on its own.
  auto result = read_request(
      R"(["m",[["user","hi",null,null,null],{"role":"tool","content":"r","tool_call_id":"c"}],0.5,null,7,false,[true],null,"auto",["a","b"]])");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(
      write_request(*result),
      R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"tool","content":"r","tool_call_id":"c"}],"temperature":0.5,"max_tokens":7,"stream":false,"stream_options":{"include_usage":true},"tool_choice":"auto","stop":["a","b"]})");
}

TEST_P(ReadRequest, StringsKeepTheirEscapedCharacters) {
  auto result =
      read_request(R"({"model":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000\u001F","messages":[]})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->model, std::string("\xc3\xa9\xf0\x9f\x98\x80\"\\/\b\f\n\r\t\0\x1f", 16));
}

TEST_P(ReadRequest, LongStringsWithManyEscapesArriveWhole) {
  // Escapes make the parser deliver a string in pieces.
  std::string text;
  // text is what must be read, json_text its escaped spelling. A round adds 5 bytes to the first
  // and 10 to the second, so 5000 rounds give 25,000 and 50,000 bytes with 10,000 escapes.
  std::string json_text;
  for (int i = 0; i < 5000; ++i) {
    text += "ab\n\xc3\xa9";
    json_text += "ab\\n\\u00e9";
  }
  auto result = read_request(R"({"model":"m","messages":[{"role":"user","con\u0074ent":")" +
                             json_text + R"("}]})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->messages.at(0).content.as_text(), text);

  // Every kind of place a string goes, long ones next to short ones: each keeps its own text.
  const std::string doc = R"({"model":")" + json_text + "1" + R"(","messages":[{"role":"user",)" +
                          R"("name":")" + json_text + "2" + R"(","content":")" + json_text + "3" +
                          R"("}],"stop":[")" + json_text + "4" + R"(","\n",")" + json_text + "5" +
                          R"(","x"]})";
  // The long strings differ only in the digit at their end, so one that lands in the wrong field,
  // or still holds an earlier string, is noticed. The one-character stop entries show whether a
  // short string picks up remains of the long one before it.
  auto all = read_request(doc);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->model, text + "1");
  EXPECT_EQ(all->messages.at(0).name, text + "2");
  EXPECT_EQ(all->messages.at(0).content.as_text(), text + "3");
  EXPECT_EQ(all->stop, Stop(std::vector<std::string>{text + "4", "\n", text + "5", "x"}));
}

// logprobs in the choice and system_fingerprint at the top are members that nothing below looks
// at; they must not make the reading fail.
TEST_P(ReadResponse, ReadsAWholeAnswer) {
  auto result = read_response(
      R"({"id":"r1","object":"chat.completion","created":18446744073709551615,"model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"CHAT\"}"},"finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"system_fingerprint":"x"})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->id, "r1");
  EXPECT_EQ(result->object, "chat.completion");
  // This is 2^64 - 1, so created has to be read as an unsigned 64-bit integer: a signed one or a
  // detour through a double could not hold it.
  EXPECT_EQ(result->created, 18446744073709551615u);
  EXPECT_EQ(result->model, "local");
  ASSERT_EQ(result->choices.size(), 1u);
  EXPECT_EQ(result->choices[0].index, 0u);
  EXPECT_EQ(result->choices[0].message.role, Role::Assistant);
  EXPECT_EQ(result->choices[0].message.content.text(), R"({"intent":"CHAT"})");
  EXPECT_EQ(result->choices[0].finish_reason, "stop");
  EXPECT_EQ(result->usage.prompt_tokens, 1u);
  EXPECT_EQ(result->usage.completion_tokens, 2u);
  EXPECT_EQ(result->usage.total_tokens, 3u);
}

// Unlike the optional fields of a request, finish_reason, usage and total_tokens are required in a
// response, and null does not pass for a finish_reason.
TEST_P(ReadResponse, RejectsIncompleteAnswers) {
  // A choice and a usage that are right by themselves. The rows built with doc replace or drop one
  // of the two, so the error has a single possible cause.
  constexpr std::string_view kChoice =
      R"({"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"})";
  constexpr std::string_view kUsage =
      R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";
  // Puts a response together from one choice and a usage object. An empty usage leaves out the key
  // altogether, since a key without a value would be broken JSON and give a Syntax error instead.
  auto doc = [&](std::string_view choice, std::string_view usage) {
    std::string out = R"({"id":"r","object":"o","created":1,"model":"m","choices":[)";
    out += choice;
    out += "]";
    if (!usage.empty()) {
      out += R"(,"usage":)";
      out += usage;
    }
    out += "}";
    return out;
  };
  // Owns its input, unlike FailureCase: doc returns a temporary string, and a view of it would
  // dangle once the table is built.
  struct Case {
    const char* name;
    std::string input;
    // Compared as a prefix. Rows built with doc stop before the column number, which shifts with
    // the length of the inserted text.
    std::string_view message_start;
  };
  // The row "negative created" has a fixed document and can name its column, 35, the last digit of
  // -1. It has no choices or usage either, but the wrong value is met before the closing brace
  // could reveal that.
  const Case cases[] = {
      {"null finish reason",
       doc(R"({"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null})",
           kUsage),
       "invalid type: null, expected a string at line 1 column "},
      {"no usage", doc(kChoice, ""), "missing field `usage` at line 1 column "},
      {"usage without total", doc(kChoice, R"({"prompt_tokens":1,"completion_tokens":2})"),
       "missing field `total_tokens` at line 1 column "},
      {"negative index",
       doc(R"({"index":-1,"message":{"role":"assistant","content":"x"},"finish_reason":"s"})",
           kUsage),
       "invalid value: integer `-1`, expected u32 at line 1 column "},
      {"negative created", R"({"id":"r","object":"o","created":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {"message without content",
       doc(R"({"index":0,"message":{"role":"assistant"},"finish_reason":"s"})", kUsage),
       "missing field `content` at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_response(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ReadError::Kind::Data);
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
  }
}

}  // namespace
}  // namespace vestigar::chat_types
