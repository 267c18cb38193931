// Requests as real clients send them: every shape is read, and what is written again is what the
// client sent.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>

#include "chat_types/chat_json.hpp"
#include "read_paths.hpp"

namespace vestigar::chat_types {
namespace {

// Sends requests through a reader and a writer and checks what comes out, once per reading path.
// Two kinds of check are used: a shape serves as both input and expected value and is compared
// parsed, while an exact case gives its own expected bytes. Reading goes through the fixture's
// read_request, which picks the path from the test parameter, and the result then goes to
// write_request. The cases sit in local tables whose name field labels a failure. Some tests also
// look at the records between the two steps, where the written JSON alone would not show the
// difference.
struct Shape {
  const char* name;
  // Both the text that is read and, once parsed, the value the written text must equal.
  std::string_view json;
};

// An input and the exact text it must be written as. The name does not clash with ReadPath::Exact,
// since that enumerator is scoped. Both texts are views, so whatever they point into must outlive
// the use of the case.
struct Exact {
  const char* name;
  std::string_view input;
  // Compared byte by byte, so key order, white space, escapes and the spelling of numbers all
  // count here, unlike in a Shape.
  std::string_view written;
};

// Inside this class and its tests, a plain read_request finds the inherited member, which follows
// the test parameter. Writing chat_types::read_request instead would bypass the parameter, and the
// Exact run would no longer test the exact reader alone.
class RequestShapes : public ReadPaths {
 protected:
  // Reads the input under the current path, writes the records and compares the bytes. It returns
  // void because the ASSERT macros leave the function with a bare return.
  void expect_written(const Exact& c) const {
    // The cases of a table share the same lines of code, so without the name a failure would not
    // tell which case broke.
    SCOPED_TRACE(c.name);
    auto read = read_request(c.input);
    // A failure here leaves only this helper: the loop that called it goes on with its next case.
    // The check must come before *read, as there is no request to use when reading failed.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(write_request(*read), c.written);
  }
};
// Gives each TEST_P of the suite two runs, with names ending in /FastThenExact and /Exact. Without
// an instantiation the test bodies would not run at all.
VESTIGAR_READ_PATHS(RequestShapes);

// Each shape comes back as the same JSON value (compared parsed: white space and the order of
// keys do not count). None of them holds one of the documented changes, which have exact tests
// below.
TEST_P(RequestShapes, ComeBackAsTheSameValue) {
  // A new entry must survive unchanged as a value. A null "stop", for instance, cannot go here: it
  // is dropped when written, so the parsed objects would differ by one key. A null in an unnamed
  // member such as "x-vendor-flag" can, because it is kept. Comparing parsed values is also weak
  // on numbers, as a 30-digit integer ends up as a rounded double, so their exact digits are
  // checked in UnnamedValuesAreCompactAndKeepTheirNumbers.
  const Shape shapes[] = {
      {"second turn of a tool loop: null content beside tool calls", R"({
        "model": "gpt-4o",
        "messages": [
          {"role": "user", "content": "What is the weather in Paris?"},
          {"role": "assistant", "content": null, "tool_calls": [
            {"id": "call_1", "type": "function",
             "function": {"name": "weather", "arguments": "{\"city\":\"Paris\"}"}}]},
          {"role": "tool", "tool_call_id": "call_1", "content": "18 C"}
        ],
        "tools": [{"type": "function", "function": {"name": "weather", "description": "Weather",
                   "parameters": {"type": "object", "properties": {"city": {"type": "string"}}},
                   "strict": true}}],
        "tool_choice": "auto", "parallel_tool_calls": false
      })"},
      {"assistant message without content",
       R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"done","tool_call_id":"c"}]})"},
      {"reasoning-model call", R"({
        "model": "o3-mini",
        "messages": [{"role": "developer", "content": "Answer in French."},
                     {"role": "user", "content": "Hello"}],
        "max_completion_tokens": 2048, "reasoning_effort": "high"
      })"},
      {"developer message in parts form",
       R"({"model":"m","messages":[{"role":"developer","content":[{"type":"text","text":"be brief"}],"name":"dev"}]})"},
      {"stop as a string", R"({"model":"m","messages":[],"stop":"\n\n"})"},
      {"stop as a list", R"({"model":"m","messages":[],"stop":["END","STOP"]})"},
      {"tool without description",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}]})"},
      {"tool without parameters",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}}]})"},
      {"tool with name only",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})"},
      {"audio and file parts",
       R"({"model":"gpt-4o-audio-preview","messages":[{"role":"user","content":[
        {"type": "text", "text": "What is said here?"},
        {"type": "input_audio", "input_audio": {"data": "UklGRiQAAABXQVZF", "format": "wav"}},
        {"type": "file", "file": {"file_id": "file-abc", "filename": "notes.pdf"}}]}]})"},
      {"part of a type nobody knows yet, holding text and image_url members",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"video","text":{"a":1},"image_url":"u","clip":[0,1.5]}]}]})"},
      {"everything a request may carry at the top level", R"({
        "model": "gpt-4o", "messages": [{"role": "user", "content": "x"}],
        "response_format": {"type": "json_schema", "json_schema": {"name": "r", "strict": true,
                            "schema": {"type": "object", "properties": {}}}},
        "max_completion_tokens": 100, "reasoning_effort": "low", "parallel_tool_calls": true,
        "seed": 42, "n": 2, "user": "user-1", "metadata": {"run": "7"}, "logprobs": true,
        "top_logprobs": 3, "frequency_penalty": -0.5, "presence_penalty": 1.25,
        "logit_bias": {"50256": -100}, "store": false, "service_tier": "auto",
        "modalities": ["text", "audio"], "audio": {"voice": "alloy", "format": "mp3"},
        "prediction": {"type": "content", "content": "old"}, "web_search_options": {},
        "x-vendor-flag": null
      })"},
      {"vendor keys inside messages, parts, tools, calls and options", R"({
        "model": "m",
        "messages": [
          {"role": "system", "content": "s", "cache_control": {"type": "ephemeral"}},
          {"role": "user", "content": [
            {"type": "text", "text": "see", "cache_control": {"type": "ephemeral"}},
            {"type": "image_url", "image_url": {"url": "https://x/a.png", "detail": "high",
                                                "format": "image/png"}, "vendor": 1}]},
          {"role": "assistant", "content": "", "reasoning_content": "thinking", "refusal": null,
           "tool_calls": [{"id": "c", "type": "function", "index": 0,
                           "function": {"name": "f", "arguments": "{}", "thought": "x"}}]},
          {"role": "tool", "content": "r", "tool_call_id": "c", "is_error": false}
        ],
        "stream": true,
        "stream_options": {"include_usage": true, "include_obfuscation": false},
        "tools": [{"type": "function", "cache_control": {"type": "ephemeral"},
                   "function": {"name": "f", "description": "d", "parameters": {},
                                "strict": false}}],
        "tool_choice": {"type": "function", "function": {"name": "f", "v": 2}, "w": [3]}
      })"},
      {"custom tools: a tool, a call of it, and the allowed tools", R"({
        "model": "gpt-5",
        "messages": [
          {"role": "user", "content": "patch it"},
          {"role": "assistant", "content": null, "tool_calls": [
            {"id": "c", "type": "custom", "custom": {"name": "apply_patch", "input": "*** Begin"}}]},
          {"role": "tool", "content": "ok", "tool_call_id": "c"}
        ],
        "tools": [
          {"type": "custom", "custom": {"name": "apply_patch", "description": "Patch files",
            "format": {"type": "grammar", "grammar": {"syntax": "lark", "definition": "start: x"}}}},
          {"type": "function", "function": {"name": "f"}}
        ],
        "tool_choice": {"type": "allowed_tools", "allowed_tools": {"mode": "required",
                        "tools": [{"type": "custom", "custom": {"name": "apply_patch"}}]}}
      })"},
      {"tool choice naming a custom tool",
       R"({"model":"m","messages":[],"tool_choice":{"type":"custom","custom":{"name":"apply_patch"}}})"},
      {"valid before: plain chat with sampling settings",
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u","name":"ann"}],"temperature":0.5,"top_p":0.25,"max_tokens":64,"stream":false})"},
      {"valid before: image parts and a forced tool",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"low"}}]}],
        "tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"a":[1,{"b":2.5}]}}}],
        "tool_choice":{"type":"function","function":{"name":"f"}},"stop":[]})"},
      {"numbers and strings of every kind in unnamed members", R"({"model":"m","messages":[],
        "big": 123456789012345678901234567890, "precise": 0.1000000000000000055511151231257827,
        "tiny": 1e-320, "neg": -0.0, "exp": 1E+2, "ints": [0, -1, 18446744073709551615],
        "text": "\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000\u001F", "\u00e9\n key": "",
        "nested": [[], {}, [[{"a": [null, true, false]}]]]})"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto read = read_request(shape.json);
    // This ASSERT stands in the test body itself, so a shape that cannot be read ends the test,
    // and the shapes after it are not tried in that run.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Kept in a variable because it is used three more times: parsed for the comparison, read
    // again, and compared with the second writing.
    const std::string written = write_request(*read);
    // Boost.JSON compares objects without regard to key order, which is what lets named fields
    // move to the front. Its parse throws on malformed text, so output that is not JSON also fails
    // the test.
    EXPECT_EQ(boost::json::parse(written), boost::json::parse(shape.json)) << written;
    // What was written is read to the same records and written to the same bytes.
    auto again = read_request(written);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // Only the messages are compared as records. The rest of the request is covered by comparing
    // the two written texts below.
    EXPECT_EQ(again->messages, read->messages);
    // The first writing may reorder keys and drop white space, but the second must change nothing
    // more: the written form has to be stable.
    EXPECT_EQ(write_request(*again), written);
  }
}

// Named fields come first in their fixed order, then the unnamed members in the order they came.
TEST_P(RequestShapes, UnnamedMembersFollowTheNamedFieldsInTheirOrder) {
  // In the first case "user", "seed" and "n" are unnamed members, although clients know them as
  // ordinary options. The input order user, model, seed, messages, n, temperature becomes model,
  // messages, temperature, then user, seed, n. Each nested object keeps a list of its own: in the
  // image case "b" stays inside image_url and "a" stays on the part. Stream options without
  // include_usage must not gain a default for it.
  const Exact cases[] = {
      {"top level", R"({"user":"u","model":"m","seed":1,"messages":[],"n":2,"temperature":0.5})",
       R"({"model":"m","messages":[],"temperature":0.5,"user":"u","seed":1,"n":2})"},
      {"message", R"({"model":"m","messages":[{"z":1,"content":"c","a":2,"role":"user"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"c","z":1,"a":2}]})"},
      {"tool and its function",
       R"({"model":"m","messages":[],"tools":[{"b":1,"function":{"strict":true,"name":"f","a":0},"type":"function","a":2}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":true,"a":0},"b":1,"a":2}]})"},
      {"tool call and its function",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"index":0,"function":{"x":1,"arguments":"{}","name":"f"},"id":"c","type":"function"}]}]})",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}","x":1},"index":0}]}]})"},
      {"stream options",
       R"({"model":"m","messages":[],"stream_options":{"b":1,"include_usage":false}})",
       R"({"model":"m","messages":[],"stream_options":{"include_usage":false,"b":1}})"},
      {"stream options without include_usage",
       R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false,"b":1}})",
       R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false,"b":1}})"},
      {"stream options empty", R"({"model":"m","messages":[],"stream_options":{}})",
       R"({"model":"m","messages":[],"stream_options":{}})"},
      {"tool choice object",
       R"({"model":"m","messages":[],"tool_choice":{"x":0,"function":{"y":1,"name":"f"},"type":"function"}})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","y":1},"x":0}})"},
      {"part of another type: its tag first",
       R"({"model":"m","messages":[{"role":"user","content":[{"file":{"file_id":"f"},"type":"file","z":0}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"f"},"z":0}]}]})"},
      {"image part and its image",
       R"({"model":"m","messages":[{"role":"user","content":[{"a":1,"image_url":{"b":2,"url":"u"},"type":"image_url"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","b":2},"a":1}]}]})"},
      {"text part",
       R"({"model":"m","messages":[{"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"t","type":"text"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}}]}]})"},
  };
  for (const Exact& c : cases) expect_written(c);
}

// An unnamed member's value is written compact, its numbers exactly as they came and its strings
// escaped like every other string.
TEST_P(RequestShapes, UnnamedValuesAreCompactAndKeepTheirNumbers) {
  const Exact cases[] = {
      {"white space",
       "{\"model\":\"m\",\"messages\":[],\"x\" : { \"a\" : [ 1 , 2 ] ,\n\t\"b\":{} } }",
       R"({"model":"m","messages":[],"x":{"a":[1,2],"b":{}}})"},
      {"numbers as sent",
       R"({"model":"m","messages":[],"x":[123456789012345678901234567890,0.1000000000000000055511151231257827,-0.0,1E+2,1e-7,-0,100.0,18446744073709551616]})",
       R"({"model":"m","messages":[],"x":[123456789012345678901234567890,0.1000000000000000055511151231257827,-0.0,1E+2,1e-7,-0,100.0,18446744073709551616]})"},
      {"strings and keys re-escaped",
       R"({"model":"m","messages":[],"\u0078\/":"\u00e9\/\u001F\ud83d\ude00","y":{"\"k\"":"\b"}})",
       "{\"model\":\"m\",\"messages\":[],\"x/\":\"\xc3\xa9/\\u001f\xf0\x9f\x98\x80\",\"y\":{"
       "\"\\\"k\\\"\":\"\\b\"}}"},
      {"scalars", R"({"model":"m","messages":[],"a":null,"b":true,"c":false,"d":"","e":[],"f":{}})",
       R"({"model":"m","messages":[],"a":null,"b":true,"c":false,"d":"","e":[],"f":{}})"},
  };
  for (const Exact& c : cases) expect_written(c);
}

// Checks that no piece of a long key or string is lost, doubled or put out of order, by using the
// same long text as an unnamed key and as a string in that key's array.
TEST_P(RequestShapes, LongEscapedUnnamedStringsArriveWhole) {
  // Escapes make the parser deliver keys and strings in pieces.
  std::string raw;
  std::string escaped;
  // Each round adds 12 characters to escaped and 8 bytes to raw, which makes 36000 and 24000 in
  // the end, with three escapes per round in the input.
  for (int i = 0; i < 3000; ++i) {
    raw += "ab\\n\xc3\xa9\\\"";
    escaped += "ab\\n\\u00e9\\\"";
  }
  // The joined input is a temporary that is gone after this statement, yet *read is written below.
  // The test therefore also depends on the records not pointing into the input.
  auto read =
      read_request(R"({"model":"m","messages":[],")" + escaped + R"(":[")" + escaped + R"("]})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(write_request(*read),
            R"({"model":"m","messages":[],")" + raw + R"(":[")" + raw + R"("]})");
}

// A key that comes again keeps the place of its first occurrence and the value of its last, at
// every level, as JavaScript's JSON.parse and Python's json.loads give it. Named fields that come
// twice stay a failure.
TEST_P(RequestShapes, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  const Exact cases[] = {
      {"top level", R"({"model":"m","a":1,"messages":[],"b":2,"a":{"c":3}})",
       R"({"model":"m","messages":[],"a":{"c":3},"b":2})"},
      {"three times", R"({"model":"m","messages":[],"a":1,"b":2,"a":3,"c":4,"a":5})",
       R"({"model":"m","messages":[],"a":5,"b":2,"c":4})"},
      {"inside an unnamed value, at depth",
       R"({"model":"m","messages":[],"x":{"p":1,"q":[{"s":1,"t":0,"s":2}],"p":{"r":[1,{"u":1,"u":[]}]}}})",
       R"({"model":"m","messages":[],"x":{"p":{"r":[1,{"u":[]}]},"q":[{"s":2,"t":0}]}})"},
      {"keys equal once decoded", R"({"model":"m","messages":[],"\u0061":1,"a":2})",
       R"({"model":"m","messages":[],"a":2})"},
      {"message", R"({"model":"m","messages":[{"role":"user","content":"c","k":1,"j":0,"k":2}]})",
       R"({"model":"m","messages":[{"role":"user","content":"c","k":2,"j":0}]})"},
      {"part of another type",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"x","d":1,"e":2,"d":3}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"x","d":3,"e":2}]}]})"},
      {"image_url of a text part",
       R"({"model":"m","messages":[{"role":"user","content":[{"image_url":1,"type":"text","text":"t","image_url":2}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","image_url":2}]}]})"},
  };
  for (const Exact& c : cases) expect_written(c);

  // Many keys: the same rule when the object is large.
  std::string members;
  // The expected members, built next to the input: 40 keys in their first order, with the late
  // values already in place.
  std::string merged;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\":";
    members += key + std::to_string(i) + ",";
    // Every tenth key takes its later value: k0 is 100, k10 is 110, k20 is 120 and k30 is 130,
    // while k1 stays 1.
    merged += key + std::to_string(i % 10 == 0 ? 100 + i : i) + ",";
  }
  // The four repeats come after all 40 first occurrences, so each one has to be matched with a key
  // far back, and k0 must still be written first.
  for (int i = 0; i < 40; i += 10)
    members += "\"k" + std::to_string(i) + "\":" + std::to_string(100 + i) + ",";
  // Both loops leave a comma after the last member, which would be invalid JSON before the closing
  // brace.
  members.pop_back();
  merged.pop_back();
  const std::string head = R"({"model":"m","messages":[],)";
  // The views in this case point into strings joined in the same expression. Those temporaries
  // live until the call has returned, but a case stored in a variable first would be left with
  // dangling views.
  expect_written({"many keys in an unnamed value", head + R"("x":{)" + members + "}}",
                  head + R"("x":{)" + merged + "}}"});
  // The same members directly in the request, where they are collected as unnamed members of the
  // top level and not as part of one value.
  expect_written({"many unnamed members", head + members + "}", head + merged + "}"});

  // "content" is a named field of a message, so its second occurrence is refused and not merged as
  // the unnamed keys above are.
  auto named =
      read_request(R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})");
  ASSERT_FALSE(named.has_value());
  // Column 63, counted from 1, is the closing quote of the second "content" key: the failure is
  // reported once the key is read, before its value. Both paths must give this same text.
  EXPECT_EQ(named.error().message, "duplicate field `content` at line 1 column 63");
}

// Content of an assistant message is written in the form it came: text, null, or left out.
TEST_P(RequestShapes, AssistantContentKeepsItsForm) {
  // In "null before the role" the content arrives before the reader can know that the message is
  // an assistant's, and the null must still be kept. The array form gives the fields by position:
  // its second element is the content and is written as null, while the three nulls after it leave
  // nothing behind.
  const Exact cases[] = {
      {"null", R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})"},
      {"null before the role", R"({"model":"m","messages":[{"content":null,"role":"assistant"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null}]})"},
      {"absent", R"({"model":"m","messages":[{"role":"assistant","name":"a"}]})",
       R"({"model":"m","messages":[{"role":"assistant","name":"a"}]})"},
      {"empty text", R"({"model":"m","messages":[{"role":"assistant","content":""}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":""}]})"},
      {"array form with null", R"({"model":"m","messages":[["assistant",null,null,null,null]]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null}]})"},
  };
  for (const Exact& c : cases) expect_written(c);

  // The written text shows that the two forms differ. This part checks that code using the records
  // can tell them apart, with null in message 0 and no content in message 1.
  auto read = read_request(
      R"({"model":"m","messages":[{"role":"assistant","content":null},{"role":"assistant"}]})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Refers into the messages held by read, so read must stay alive and its messages unchanged
  // while these references are in use.
  const MessageContent& null_content = read->messages.at(0).content;
  const MessageContent& absent_content = read->messages.at(1).content;
  // Both questions are asked of both contents, so the two states must exclude each other: null
  // does not count as absent, nor absent as null.
  EXPECT_TRUE(null_content.is_null());
  EXPECT_FALSE(null_content.is_absent());
  EXPECT_TRUE(absent_content.is_absent());
  EXPECT_FALSE(absent_content.is_null());
  // Apart from that one difference the two forms act alike: neither is text nor parts, and code
  // that asks for the text gets an empty string without checking the form first. The list holds
  // addresses so that the loop looks at the records themselves.
  for (const MessageContent* content : {&null_content, &absent_content}) {
    EXPECT_FALSE(content->is_text());
    EXPECT_FALSE(content->is_parts());
    EXPECT_EQ(content->text(), "");
    EXPECT_TRUE(content->empty());
    EXPECT_FALSE(content->contains("x"));
  }

  // The local endpoint's answer still needs its content.
  auto answer = read_response(
      R"({"id":"r","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  ASSERT_FALSE(answer.has_value());
  // Only the start of the message is fixed, so whatever follows it, such as a position, may change
  // without breaking this test.
  EXPECT_TRUE(answer.error().message.starts_with(
      "data did not match any variant of untagged enum MessageContent"))
      << answer.error().message;
}

// A client may send stop as a string or as a list, and the form must not be normalized: "x" and
// ["x"] are written as two different things.
TEST_P(RequestShapes, StopKeepsItsForm) {
  // Empty is not the same as absent: "" and [] are both written back. Only null is treated as if
  // the field had not been sent, so it leaves no "stop" key.
  const Exact cases[] = {
      {"string", R"({"model":"m","messages":[],"stop":"x"})",
       R"({"model":"m","messages":[],"stop":"x"})"},
      {"empty string", R"({"model":"m","messages":[],"stop":""})",
       R"({"model":"m","messages":[],"stop":""})"},
      {"list of one", R"({"model":"m","messages":[],"stop":["x"]})",
       R"({"model":"m","messages":[],"stop":["x"]})"},
      {"empty list", R"({"model":"m","messages":[],"stop":[]})",
       R"({"model":"m","messages":[],"stop":[]})"},
      {"null is absent", R"({"model":"m","messages":[],"stop":null})",
       R"({"model":"m","messages":[]})"},
  };
  for (const Exact& c : cases) expect_written(c);
}

// The two optional members of a function treat null differently, so they cannot share one rule.
TEST_P(RequestShapes, ToolDescriptionAndParametersStayAsTheyCame) {
  // A null description disappears from the output, while "parameters":null is written back as it
  // came. With neither sent, neither may be added.
  const Exact cases[] = {
      {"neither",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})"},
      {"null description is absent, null parameters stay null",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":null,"parameters":null}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":null}}]})"},
  };
  for (const Exact& c : cases) expect_written(c);
}

// Text is collected from text parts alone. A part of another type keeps its members, even one
// called "text", without letting them into what text() and contains() see.
TEST_P(RequestShapes, PartsOfOtherTypesContributeNoText) {
  // The four parts alternate between other types and text, so the text has to be gathered around a
  // part that has none, and the first part carries a "text" member as bait.
  auto read = read_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA","format":"wav"},"text":"not text"},{"type":"text","text":"a"},{"type":"file","file":{"file_data":"b"}},{"type":"text","text":"b"}]}]})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const MessageContent& content = read->messages.at(0).content;
  // Stops the test before parts() is called on content of another form.
  ASSERT_TRUE(content.is_parts());
  // Must be an ASSERT, since the lines below index parts 0 and 2 and would run past the end of a
  // shorter list.
  ASSERT_EQ(content.parts().size(), 4u);
  const ContentPart& audio = content.parts()[0];
  EXPECT_EQ(audio.kind, ContentPart::Kind::Other);
  EXPECT_EQ(audio.type, "input_audio");
  // The members stay in the order they came, without the type, which has its own field. Each value
  // is JSON text and not a decoded value, which is why "not text" still has its quotes.
  EXPECT_EQ(audio.extra, (ExtraMembers{{"input_audio", R"({"data":"AA","format":"wav"})"},
                                       {"text", R"("not text")"}}));
  EXPECT_EQ(content.parts()[2].kind, ContentPart::Kind::Other);
  // Parts 1 and 3 are joined by a single newline. The file part between them adds no empty line,
  // which would have given two newlines.
  EXPECT_EQ(content.text(), "a\nb");
  // The search must agree with text(): words that stand only in the extra members of a part are
  // not found.
  EXPECT_FALSE(content.contains("not text"));
}

}  // namespace
}  // namespace vestigar::chat_types
