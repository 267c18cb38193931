/*
 * Pins the exact JSON text that write_request produces for chat requests, byte for byte, so key
 * order, escaping and number format all count as behaviour. One group of tests builds request
 * records by hand and compares the written string. A second group, run through the parameterised
 * fixture, feeds JSON text to read_request, checks that the read succeeded and writes the record
 * again, which covers both the forwarded form and a full round trip. The remaining tests check the
 * text view of message content and the names of the roles. Expected strings are literals, so a
 * deliberate change of output format means editing them here.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "chat_types/chat_json.hpp"
#include "read_paths.hpp"

namespace vestigar::chat_types {
namespace {

// Sets role and content and leaves the other members at their defaults. Callers pass a plain
// string or a vector of parts, which converts to MessageContent at the call, and fill in name,
// tool_calls or tool_call_id afterwards.
ChatMessage message(Role role, MessageContent content) {
  ChatMessage out;
  out.role = role;
  out.content = std::move(content);
  return out;
}

// Smallest request the tests start from. It writes as {"model":"m","messages":[]}: the empty
// message list still appears, whereas unset optional members leave no key.
ChatCompletionRequest minimal() {
  ChatCompletionRequest request;
  request.model = "m";
  return request;
}

// Fills the optional members in one request so that a moved, renamed or dropped key changes the
// single expected string. The second image has no detail, and its image_url object therefore ends
// after url.
TEST(WriteRequest, WritesEveryFieldInDeclaredOrder) {
  ChatCompletionRequest r;
  r.model = "gpt-4o";
  ChatMessage system = message(Role::System, std::string("sys"));
  ChatMessage user =
      message(Role::User, std::vector<ContentPart>{
                              ContentPart::make_text("look"),
                              ContentPart::make_image(ImageUrl{"https://x/a.png", "low"}),
                              ContentPart::make_image(ImageUrl{"data:image/png;base64,AA==", {}}),
                          });
  user.name = "ann";
  // Empty text is a value, not an absence: this message must still carry "content":"" next to its
  // tool calls.
  ChatMessage assistant = message(Role::Assistant, std::string());
  // The arguments are a string that happens to contain JSON, so their quotes come out escaped as
  // {\"dir\":\".\"}. The tool parameters further down are a JsonValue and are written as a nested
  // object instead.
  assistant.tool_calls =
      std::vector<ToolCall>{ToolCall{"c1", "function", ToolCallFunction{"ls", R"({"dir":"."})"}}};
  ChatMessage tool = message(Role::Tool, std::string("ok"));
  tool.tool_call_id = "c1";
  // The braced list copies the four messages, so changes to the local variables must come before
  // this line to reach the request.
  r.messages = {system, user, assistant, tool};
  r.temperature = 0.7f;
  r.top_p = 0.25f;
  // Largest 32-bit unsigned value; a writer that went through a signed 32-bit integer would not
  // print 4294967295.
  r.max_tokens = 4294967295u;
  // A set false must be written as "stream":false, which differs from leaving stream unset and
  // getting no key.
  r.stream = false;
  r.stream_options = StreamOptions{true};
  r.tools = std::vector<Tool>{
      Tool{"function",
           ToolFunction{"ls", "list", JsonValue(boost::json::parse(R"({"type":"object"})"))}}};
  r.tool_choice = ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"ls"}});
  r.stop = std::vector<std::string>{"END", ""};

  EXPECT_EQ(
      write_request(r),
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"https://x/a.png","detail":"low"}},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}],"name":"ann"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"dir\":\".\"}"}}]},{"role":"tool","content":"ok","tool_call_id":"c1"}],"temperature":0.7,"top_p":0.25,"max_tokens":4294967295,"stream":false,"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"ls","description":"list","parameters":{"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"ls"}},"stop":["END",""]})");
}

// The user message holds an empty vector of parts, which must stay an array: "content":[] rather
// than "" or a missing key. The empty string in the previous test is the counterpart.
TEST(WriteRequest, LeavesAbsentOptionalsOut) {
  ChatCompletionRequest r = minimal();
  r.messages.push_back(message(Role::User, std::vector<ContentPart>{}));
  EXPECT_EQ(write_request(r), R"({"model":"m","messages":[{"role":"user","content":[]}]})");
}

// The overload with a buffer adds to the end and keeps what is already there, so a caller that
// reuses a buffer has to clear it first.
TEST(WriteRequest, AppendsToTheGivenBuffer) {
  std::string out = "prefix:";
  write_request(minimal(), out);
  EXPECT_EQ(out, R"(prefix:{"model":"m","messages":[]})");
}

// The string form is written as a bare JSON string; the object form is covered by the request with
// all fields above.
TEST(WriteRequest, ToolChoiceKeepsItsForm) {
  ChatCompletionRequest r = minimal();
  r.tool_choice = ToolChoice(std::string("auto"));
  EXPECT_EQ(write_request(r), R"({"model":"m","messages":[],"tool_choice":"auto"})");
}

TEST(WriteRequest, EscapesOnlyWhatJsonRequires) {
  std::string text;
  // Characters are pushed one by one because the first is NUL, which would end a string built from
  // a C literal.
  for (int c = 0; c < 0x20; ++c) text.push_back(static_cast<char>(c));
  text += "\"\\/\x7f\xc3\xa9\xf0\x9f\x98\x80";
  ChatCompletionRequest r = minimal();
  r.model = text;
  EXPECT_EQ(
      write_request(r),
      R"({"model":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
      "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\xf0\x9f\x98\x80\",\"messages\":[]}");
}

// The wanted text is the shortest that reads back as the same float, hence 0.7 for 0.7f but
// 0.70000005 for its neighbour. Whole values lose the fraction (1.0f gives 1), negative zero keeps
// its sign, and infinities and NaN become null because JSON has no notation for them.
TEST(WriteRequest, FloatsTakeTheirShortestForm) {
  struct Case {
    const char* name;
    float value;
    std::string_view want;
  };
  const Case cases[] = {
      {"0.7", 0.7f, "0.7"},
      {"next after 0.7", std::nextafter(0.7f, 1.0f), "0.70000005"},
      {"0.1", 0.1f, "0.1"},
      {"one", 1.0f, "1"},
      {"negative zero", -0.0f, "-0"},
      {"small", 1e-7f, "1e-07"},
      {"largest", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"infinite", std::numeric_limits<float>::infinity(), "null"},
      {"negative infinite", -std::numeric_limits<float>::infinity(), "null"},
      {"not a number", std::nanf(""), "null"},
  };
  // Requests repeat their values and the writer remembers the last few: each value is written in
  // several passes, in changing order and next to changing others.
  const std::size_t n = std::size(cases);
  // Passes 0 and 2 walk the table forwards and pass 1 backwards. With ten cases, i * 5 + pass
  // modulo 10 alternates between two neighbours: cases 0 and 5 in pass 0, 1 and 6 in pass 1, 2 and
  // 7 in pass 2. Pass 1 thus starts with NaN (case 9) beside the value after 0.7 (case 1). A table
  // of another size changes this pairing.
  for (std::size_t pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      const Case& c = cases[pass % 2 == 0 ? i : n - 1 - i];
      const Case& other = cases[(i * 5 + pass) % n];
      SCOPED_TRACE(std::string(c.name) + " beside " + other.name + ", pass " +
                   std::to_string(pass));
      ChatCompletionRequest r = minimal();
      // temperature is written before top_p, so the neighbouring value goes through the writer
      // just ahead of the one under test.
      r.temperature = other.value;
      r.top_p = c.value;
      EXPECT_EQ(write_request(r), std::string(R"({"model":"m","messages":[],"temperature":)") +
                                      std::string(other.want) + R"(,"top_p":)" +
                                      std::string(c.want) + "}");
    }
  }
}

// Requests read by either path and written again.
class WriteReadRequest : public ReadPaths {};
VESTIGAR_READ_PATHS(WriteReadRequest);

// Object keys inside tool parameters are sorted at every depth while arrays keep their order, so
// two clients that send the same schema with different key order get identical output.
TEST_P(WriteReadRequest, ParametersComeOutSortedAndOtherwiseUnchanged) {
  struct Case {
    const char* name;
    std::string_view parameters;  // as the client sent them
    std::string_view want;        // as forwarded
  };
  const Case cases[] = {
      {"top level order", R"({"type":"object","required":["a"],"properties":{}})",
       R"({"properties":{},"required":["a"],"type":"object"})"},
      {"every depth", R"({"z":[{"b":1,"a":{"d":null,"c":true}}],"y":{"b":false,"a":[]}})",
       R"({"y":{"a":[],"b":false},"z":[{"a":{"c":true,"d":null},"b":1}]})"},
      {"byte order", R"({"b":1,"\u00e9":2,"B":3,"a":4,"ab":5,"_":6,"A":7})",
       "{\"A\":7,\"B\":3,\"_\":6,\"a\":4,\"ab\":5,\"b\":1,\"\xc3\xa9\":2}"},
      {"repeated key keeps its last value", R"({"type":"a","x":1,"type":"b"})",
       R"({"type":"b","x":1})"},
      {"numbers keep their kind",
       R"([0,-5,18446744073709551615,-9223372036854775808,100.0,0.1,1.5e300,1e-7,-0.0,2.5])",
       R"([0,-5,18446744073709551615,-9223372036854775808,100.0,0.1,1.5e+300,1e-07,-0.0,2.5])"},
      {"integers past 64 bits become floats", R"([18446744073709551616])",
       R"([18446744073709551616.0])"},
      {"strings are escaped like every other string", R"(["a\/b\u0001\"\u00e9"])",
       "[\"a/b\\u0001\\\"\xc3\xa9\"]"},
      {"scalar parameters", R"("text")", R"("text")"},
      {"null parameters", R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_request(
        std::string(
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)") +
        std::string(c.parameters) + "}}]}");
    // Stops the test on a failed read, since the lines below dereference the result; the message
    // shows why the read failed.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(
        write_request(*read),
        std::string(
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)") +
            std::string(c.want) + "}}]}");
  }
}

// What the client sent, read and written again: what is forwarded.
TEST_P(WriteReadRequest, ForwardsWhatTheRecordHolds) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view forwarded;
  };
  // Named members come out in the writer's order, then unknown ones in the order they arrived:
  // user, n, logit_bias. The same holds within a text part, where type and text precede
  // cache_control. 1e39 exceeds the float maximum of about 3.4e38, so the key survives with null
  // as its value.
  const Case cases[] = {
      {"temperature 0.7 stays 0.7", R"({"model":"m","messages":[],"temperature":0.7})",
       R"({"model":"m","messages":[],"temperature":0.7})"},
      {"a float beyond the float range", R"({"model":"m","messages":[],"temperature":1e39})",
       R"({"model":"m","messages":[],"temperature":null})"},
      {"no temperature, no key", R"({"model":"m","messages":[]})",
       R"({"model":"m","messages":[]})"},
      {"extra top-level keys kept after the named ones",
       R"({"user":"u","model":"m","n":2,"messages":[],"logit_bias":{"1":2}})",
       R"({"model":"m","messages":[],"user":"u","n":2,"logit_bias":{"1":2}})"},
      {"text part keeps its other members",
       R"({"model":"m","messages":[{"role":"user","content":[{"text":"hi","cache_control":{"type":"ephemeral"},"type":"text"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}]})"},
      {"one stop string", R"({"model":"m","messages":[],"stop":["x"]})",
       R"({"model":"m","messages":[],"stop":["x"]})"},
      {"escaped input comes out raw",
       R"({"model":"\u00e9\u2028\ud83d\ude00\/","messages":[{"role":"user","content":"a\u0000b"}]})",
       "{\"model\":\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80/\",\"messages\":[{\"role\":\"user\","
       "\"content\":\"a\\u0000b\"}]}"},
      {"white space removed",
       "{ \"model\" : \"m\" ,\n\t\"messages\" : [ { \"role\" : \"user\" , \"content\" : \"x\" } ] "
       "}\r\n",
       R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_request(c.input);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(write_request(*read), c.forwarded);
  }
}

TEST_P(WriteReadRequest, WrittenRequestsReadBackUnchanged) {
  // These documents are already in the written form: no white space, members in the writer's
  // order, shortest numbers. That is why the output can be compared with the input itself. They
  // also hold values easily mistaken for absent ones, such as max_tokens 0, an empty stop list and
  // an empty name.
  const std::string_view documents[] = {
      R"({"model":"m","messages":[]})",
      R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}],"temperature":0.1,"top_p":0.9,"max_tokens":0,"stream":true,"stream_options":{"include_usage":false},"tool_choice":"none","stop":[]})",
      R"({"model":"","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","detail":"auto"}},{"type":"text","text":""}],"name":""}],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":{"a":[1,{"b":2.5}]}}}]})",
  };
  for (std::string_view document : documents) {
    SCOPED_TRACE(document);
    auto first = read_request(document);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const std::string written = write_request(*first);
    EXPECT_EQ(written, document);
    auto second = read_request(written);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // Compares the messages as records; the other members are compared through the written text on
    // the next line.
    EXPECT_EQ(second->messages, first->messages);
    EXPECT_EQ(write_request(*second), written);
  }
}

// Text parts are joined by one line feed and images add nothing, so text, image, text gives
// "a\nb". The separator depends on an earlier text part existing, not on its length: "" and "b"
// give "\nb". empty() does not mean that text() is empty, since content with images alone has no
// text yet is not empty.
TEST(MessageContent, TextJoinsTextPartsWithLineFeeds) {
  struct Case {
    const char* name;
    MessageContent content;
    std::string_view text;
    bool empty;
  };
  const Case cases[] = {
      {"plain text", MessageContent(std::string("hello")), "hello", false},
      {"empty text", MessageContent(std::string()), "", true},
      {"default", MessageContent(), "", true},
      {"text, image, text",
       MessageContent(std::vector<ContentPart>{ContentPart::make_text("a"),
                                               ContentPart::make_image(ImageUrl{"u", {}}),
                                               ContentPart::make_text("b")}),
       "a\nb", false},
      {"images only",
       MessageContent(std::vector<ContentPart>{ContentPart::make_image(ImageUrl{"u", {}}),
                                               ContentPart::make_image(ImageUrl{"v", {}})}),
       "", false},
      {"empty text parts still separate",
       MessageContent(
           std::vector<ContentPart>{ContentPart::make_text(""), ContentPart::make_text("b")}),
       "\nb", false},
      {"no parts", MessageContent(std::vector<ContentPart>{}), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content.text(), c.text);
    EXPECT_EQ(c.content.empty(), c.empty);
  }
}

// The search behaves as if run on the joined text, so a match may span two parts if the needle
// includes the line feed between them.
TEST(MessageContent, ContainsComparesBytesOfTheText) {
  const MessageContent parts(std::vector<ContentPart>{ContentPart::make_text("Fix the"),
                                                      ContentPart::make_image(ImageUrl{"qq", {}}),
                                                      ContentPart::make_text("bug")});
  EXPECT_TRUE(parts.contains("the\nbug"));  // across the joint
  EXPECT_TRUE(parts.contains("Fix"));
  EXPECT_FALSE(parts.contains("fix"));  // no case folding
  EXPECT_FALSE(parts.contains("qq"));   // image URLs are not text
  EXPECT_TRUE(parts.contains(""));
  // The literal is split because a hex escape takes in all following hex digits, and the letter e
  // is one: \x9fe would be read as a single oversized escape.
  const MessageContent text(
      std::string("Stra\xc3\x9f"
                  "e"));
  EXPECT_TRUE(text.contains("\xc3\x9f"));
  EXPECT_FALSE(text.contains("ss"));
}

// These strings are the role values in the JSON; developer is the one that no other test here
// writes.
TEST(Role, TextForms) {
  EXPECT_EQ(to_string(Role::System), "system");
  EXPECT_EQ(to_string(Role::User), "user");
  EXPECT_EQ(to_string(Role::Assistant), "assistant");
  EXPECT_EQ(to_string(Role::Tool), "tool");
  EXPECT_EQ(to_string(Role::Developer), "developer");
}

}  // namespace
}  // namespace vestigar::chat_types
