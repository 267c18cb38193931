// The fast reading path against the exact reader: it takes the requests clients send, builds the
// same records from them, and leaves every document that is not a request to the exact reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chat_types/chat_json.hpp"
#include "chat_types/chat_json_detail.hpp"

namespace vestigar::chat_types {
namespace {

// The fast path on a copy of `json` with spare bytes filled with `fill`, read in place.
std::optional<ChatCompletionRequest> fast_in_place(std::string_view json, char fill) {
  // The string starts out longer than the document by kReadPadding bytes, so its allocation is big
  // enough for the document plus the spare bytes, and those spare bytes really hold `fill`.
  std::string body(json.size() + kReadPadding, fill);
  // The replaced range is as long as what goes in, so the size stays the same and only the tail
  // keeps `fill`.
  body.replace(0, json.size(), json);
  // Shrinking keeps the allocation. The size is now the document's own, the byte right after it
  // becomes the terminating zero, and `fill` starts one byte further on.
  body.resize(json.size());
  // The capacity, at least json.size() + kReadPadding, tells the reader how much memory it has
  // behind the document. The body is destroyed on return, so the records handed back must not
  // point into it.
  return detail::read_request_fast(body, body.capacity());
}

// The exact reader is the reference: no expected records are written out by hand. A new case needs
// only a document that both readers take.
TEST(FastRead, TakesTheRequestsClientsSendAndBuildsTheSameRecords) {
  struct Case {
    const char* name;
    // A view is enough here because the cases are string literals, which live as long as the
    // program.
    std::string_view json;
  };
  const Case cases[] = {
      {"plain chat",
       R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"white space everywhere",
       "{ \"model\" : \"m\" ,\n\t\"messages\" : [ { \"role\" : \"user\" , \"content\" : \"x\" } ] "
       "}\r\n"},
      {"parts, tag first, other members kept",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"look","cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"},"text":"kept"},{"type":"input_audio","input_audio":{"data":"AA","format":"wav"},"text":5}]}]})"},
      {"tool loop",
       R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"assistant","tool_calls":[]},{"role":"tool","content":"ok","tool_call_id":"c","name":"f"}]})"},
      {"tools, choice and numbers",
       R"({"model":"m","messages":[],"temperature":0.7,"top_p":1,"max_tokens":4294967295,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"p":{"type":"integer","minimum":-9223372036854775808,"maximum":18446744073709551615,"x":2.5e-3}},"required":["p"]}}},{"type":"custom","custom":{"name":"g"}}],"tool_choice":{"type":"function","function":{"name":"f","strict":true}},"stop":["END","\n\n"]})"},
      {"unnamed members at every level, numbers as sent",
       R"({"model":"m","n":-0,"seed":1.50E+10,"big":123456789012345678901234567890,"messages":[{"role":"developer","content":"x","k":{"a":[true,false,null,{}],"b":[]}}],"stream_options":{"o":false},"tool_choice":"auto","a":"\u00e9"})"},
      {"a repeated unnamed member keeps its first place and last value",
       R"({"model":"m","user":"a","messages":[],"n":1,"user":"b"})"},
      {"escapes of every kind",
       R"({"model":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000\u001F","messages":[{"role":"user","con\u0074ent":"a\u2028b"}],"k\"ey":"v"})"},
      {"parameters: keys sorted by their text at every depth, numbers by their value",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"z":[{"b":1.50,"a":100.0,"\u0001":"\u0041\n"}],"A":-0.0,"\u00e9":1e2,"":18446744073709551615,"y":{}}}}]})"},
      {"keys one byte away from a field's name are unnamed members",
       R"({"model":"m","modeL":"x","messages":[{"role":"user","content":"x","Role":"a","rolE":"b","contenT":"c","tool_call_iD":"d","xool_calls":[]}],"Model":1,"stream_optionS":{},"stream_options":{"include_usagE":true},"temperaturE":2})"},
      {"stop as one string, nulls as absent",
       R"({"model":"m","messages":[{"role":"user","content":"x","name":null}],"stop":"x","temperature":null,"tools":null,"tool_choice":null})"},
  };
  // An ASSERT that fails inside this loop leaves the whole test, so the cases after it do not run.
  // The trace names the case that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exact = detail::read_request_exact(c.json);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    // The same document is read three ways: with no spare bytes announced, with blanks behind it
    // and with closing braces behind it. A reader that took bytes past the end for part of the
    // document would see harmless white space in one and structure in the other. All three reads
    // are done before the loop body first runs.
    for (const auto& fast : {detail::read_request_fast(c.json, c.json.size()),
                             fast_in_place(c.json, ' '), fast_in_place(c.json, '}')}) {
      // This has to be an ASSERT, since the lines below dereference the result.
      ASSERT_TRUE(fast.has_value());
      // Messages are compared as records, so a difference shows even where two records would be
      // written as the same text.
      EXPECT_EQ(fast->messages, exact->messages);
      // Comparing the written text covers the rest of the request in one go, including the order
      // of the unnamed members and the spelling of their numbers.
      EXPECT_EQ(write_request(*fast), write_request(*exact));
    }
  }
}

// A tool's parameters are read from their bytes where they can be, by the On-Demand walk where
// not; either way the text is the exact reader's. Documents with broken parameters are left.
TEST(FastRead, ReadsParametersAsTheExactReaderGivesThem) {
  // The parameters are followed by another member and by a second tool that has none. A reader
  // that stops one byte early or late after the parameters therefore goes wrong on what follows,
  // even if the parameters themselves came out right.
  const auto request = [](std::string_view parameters) {
    return R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":)" +
           std::string(parameters) +
           R"(,"description":"d"}},{"type":"function","function":{"name":"g"}}]})";
  };
  struct Case {
    const char* name;
    // An owning string, unlike the view in the test above, because the deep nesting case is put
    // together at run time.
    std::string parameters;
  };
  // The deep nesting case adds 60 arrays to the four levels around the parameters (request, tools
  // list, tool, function). The innermost object then sits at level 65 and the empty array inside
  // it at level 66.
  const Case taken[] = {
      {"sorted and compact", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
      {"keys out of order at every depth",
       R"({"type":"object","properties":{"path":{"type":"string","description":"d"},"a":{}},"required":["path"]})"},
      {"keys that share a prefix", R"({"ab":1,"a":2,"abc":3,"b":{"xy":1,"x":2}})"},
      {"many keys out of order",
       R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16,"a":17,"":18})"},
      {"white space everywhere", "{ \"b\" : [ 1 , 2 ] ,\n\t\"a\" : { } , \"c\" : [ ] }\r\n  "},
      {"white space around members that move",
       "{\"c\" : {\"z\":1, \"y\":[ 2 ]} , \"b\":\"x\" ,\"a\" : 1.50 }"},
      {"floats rewritten", R"({"a":1.50,"b":100.0,"c":1E2,"d":-0.0,"e":2.5e-3,"f":0.1})"},
      {"integers at the edges",
       R"([0,-1,999999999999999999,-99999999999999999,1000000000000000000,-9223372036854775808,9223372036854775808,18446744073709551615])"},
      {"strings in the writer's form", R"({"a":"x\n\"\\\u0001\u001fy é 🚀","b":""})"},
      {"strings in other forms", R"({"a":"\/","b":"\u00e9","c":"\ud83d\ude00","d":"\u000a"})"},
      {"keys with escapes", R"({"\u0062":1,"a":2,"c\n":3})"},
      {"an array at the top", R"([{"b":1,"a":2},[],"s",{}])"},
      {"empty objects left to the On-Demand walk", R"(["\u00e9",{},{"b":{},"a":[{}]}])"},
      {"empty object", "{}"},
      {"empty array", "[ ]"},
      {"deep nesting", std::string(60, '[') + R"({"b":1,"a":[]})" + std::string(60, ']')},
      {"a string", R"("text")"},
      {"a number", "5"},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.name);
    // The document is kept in a named string because the readers take views of it, and it must
    // outlive every read in this round.
    const std::string json = request(c.parameters);
    const auto exact = detail::read_request_exact(json);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    for (const auto& fast : {detail::read_request_fast(json, json.size()), fast_in_place(json, ' '),
                             fast_in_place(json, '}')}) {
      ASSERT_TRUE(fast.has_value());
      // Both optionals are checked before they are dereferenced below. Without this a lost tools
      // list would crash the test instead of failing it.
      ASSERT_TRUE(fast->tools && (*fast->tools)[0].function->parameters);
      // The parameters' text is compared first and by itself, so a failure here points at the
      // parameters and not at the request around them.
      EXPECT_EQ((*fast->tools)[0].function->parameters->text(),
                (*exact->tools)[0].function->parameters->text());
      // The whole request is compared as well, which brings in the description and the second tool
      // that come after the parameters.
      EXPECT_EQ(write_request(*fast), write_request(*exact));
    }
  }

  // Some of these break only later in the document. With "closed twice", the extra brace closes
  // the function, the description lands in the tool, the next brace closes the tool, and the one
  // after that meets the open tools list. With "unclosed", the description's key becomes an array
  // element and the colon after it is the error.
  const Case broken[] = {
      {"a value without a comma", R"({"a":1 "b":2})"},
      {"a trailing comma in an object", R"({"a":1,})"},
      {"a trailing comma in an array", "[1,]"},
      {"an element without a comma", "[1 2]"},
      {"a key without a colon", R"({"a" 1})"},
      {"a key that is not a string", "{1:2}"},
      {"an empty member", "{,}"},
      {"a misspelt literal", R"({"a":tru})"},
      {"a literal with a tail", R"({"a":nullx})"},
      {"a number with a leading zero", R"({"a":01})"},
      {"a sign alone", R"({"a":-})"},
      {"a point without digits", R"({"a":1.})"},
      {"a number out of range", R"({"a":1e400})"},
      {"an invalid escape", R"({"a":"\q"})"},
      {"a short unicode escape", R"({"a":"x\u00"})"},
      {"a raw control byte", "{\"a\":\"x\x01\"}"},
      {"closed by the wrong bracket", R"({"a":[1}])"},
      {"closed twice", R"({"a":1}})"},
      {"unclosed", R"({"a":[1)"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    const std::string json = request(c.parameters);
    // This checks the case itself: if the exact reader took the document, it would not belong in
    // this list.
    ASSERT_FALSE(detail::read_request_exact(json).has_value());
    EXPECT_FALSE(detail::read_request_fast(json, json.size()).has_value());
    // Closing braces are the fill used here because they are the spare bytes most likely to pass
    // for the missing end of a broken document.
    EXPECT_FALSE(fast_in_place(json, '}').has_value());
  }
}

// A thread remembers the parameters it wrote, by their bytes, for the next requests that bring
// the same tools. Only the same bytes may come out the same: schemas that differ in the middle
// only, many schemas after one another, and broken documents around a remembered schema.
TEST(FastRead, RemembersParametersOnlyByTheirWholeBytes) {
  // `after` goes directly behind the parameters, before the braces that close the function and the
  // tool, so a case can put a stray byte exactly where a remembered schema ends.
  const auto request = [](std::string_view parameters, std::string_view after = "") {
    return R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":)" +
           std::string(parameters) + std::string(after) + "}}]}";
  };
  // This and the next schema have the same length and differ in one byte, the property name p or
  // q. A match by length, first bytes and last bytes would mistake one for the other.
  const std::string first = R"({"type":"object","properties":{"p":{"type":"string"}},"n":1})";
  const std::string middle = R"({"type":"object","properties":{"q":{"type":"string"}},"n":1})";
  // The two short schemas begin like the first one, and the longer of them also ends like it, so
  // neither a shared start nor a shared end may count as a match.
  std::vector<std::string> sequence = {first, middle, first, R"({"type":"object"})",
                                       R"({"type":"object","n":1})"};
  // More schemas than a thread keeps, then the first again.
  for (int i = 0; i < 40; ++i) {
    // Each number gives different bytes, for example {"b":7,"a":[7]} for 7. The keys are out of
    // order, so the text has to be sorted and cannot simply be the bytes as sent.
    sequence.push_back(R"({"b":)" + std::to_string(i) + R"(,"a":[)" + std::to_string(i) + "]}");
  }
  sequence.push_back(first);
  // The near twin follows the first schema directly once more, now after many others have been
  // read in between.
  sequence.push_back(middle);
  for (const std::string& parameters : sequence) {
    SCOPED_TRACE(parameters);
    const std::string json = request(parameters);
    const auto exact = detail::read_request_exact(json);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    // The second round brings the same bytes again at once, so a text newly written and one that
    // may come from the thread's memory are both held against the exact reader.
    for (int round = 0; round < 2; ++round) {
      const auto fast = fast_in_place(json, '}');
      ASSERT_TRUE(fast.has_value());
      EXPECT_EQ((*fast->tools)[0].function->parameters->text(),
                (*exact->tools)[0].function->parameters->text());
    }
  }

  // Broken right after a remembered schema, or with its bytes cut short.
  const std::string broken[] = {
      request(first, "}"),
      request(first, ",}"),
      request(first, " x"),
      request(first.substr(0, first.size() - 1)),
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":)" +
          first,
  };
  // This has to run after the loop above, in the same thread, since that loop is what made the
  // schema known. In the case cut by one byte, the first closing brace of the tail ends the
  // parameters and the second ends the function, so the bracket then meets an open tool.
  for (const std::string& json : broken) {
    SCOPED_TRACE(json);
    ASSERT_FALSE(detail::read_request_exact(json).has_value());
    EXPECT_FALSE(detail::read_request_fast(json, json.size()).has_value());
    // The last document ends right behind the schema, so the spare braces stand nearly where its
    // missing ones belong. They lie outside the given size and must not complete it.
    EXPECT_FALSE(fast_in_place(json, '}').has_value());
  }
}

// Documents the exact reader fails: the fast path must not take them, so read_request gives the
// exact reader's message. Then documents the fast path may leave, for which read_request must
// still give what the exact reader gives.
// An idle thread frees the buffers sized for its largest document; reading goes on as before,
// in place and through the padded copy, with documents larger and smaller than before.
TEST(FastRead, ReadsOnAfterTheThreadReleasedItsBuffers) {
  const std::string large = R"({"model":"m","messages":[{"role":"user","content":")" +
                            std::string(300000, 'x') + R"("}]})";
  const std::string small = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // The order large, small, large makes the reader go down in size and up again, each time from
  // released buffers.
  for (const std::string* json : {&large, &small, &large}) {
    SCOPED_TRACE(json->size());
    // The release comes before each read, so no round can lean on buffers left by the one before.
    release_reader_buffers();
    const auto exact = detail::read_request_exact(*json);
    ASSERT_TRUE(exact.has_value());
    // Without spare bytes the document goes through the padded copy, with them it is read where it
    // lies, so both ways have to get their buffers back.
    for (const auto& fast :
         {detail::read_request_fast(*json, json->size()), fast_in_place(*json, ' ')}) {
      ASSERT_TRUE(fast.has_value());
      EXPECT_EQ(fast->messages, exact->messages);
    }
  }
  release_reader_buffers();
}

// Messages are read into a list the thread keeps: a request read after one the fast path gave up
// on midway, or after one with more messages, has its own messages and no others.
TEST(FastRead, EachRequestHasOnlyItsOwnMessages) {
  struct Case {
    std::string_view json;
    bool fast_reads_it;  // else it gives up after the first messages
  };
  // The order matters, because each case is read with what the one before left behind. The first
  // gives up at its third message with two already read, and the next has a single message. Later
  // an empty list follows a request given up at its second message, where a leftover would show at
  // once.
  const Case cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"User","content":"c"}]})",
       false},
      {R"({"model":"m","messages":[{"role":"user","content":"d"}]})", true},
      {R"({"model":"m","messages":[{"role":"user","content":"e"},{"role":"tool","content":"f","tool_call_id":"t"},{"role":"assistant","content":"g"}]})",
       true},
      {R"({"model":"m","messages":[{"role":"system","content":"h"},{"role":"user","content":[{"text":"i","type":"text"}]}]})",
       false},
      {R"({"model":"m","messages":[]})", true},
      {R"({"model":"m","messages":[{"role":"user","content":"j"}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto fast = detail::read_request_fast(c.json, c.json.size());
    // Both outcomes are fixed. If the fast path began to take one of the documents marked false,
    // that case would no longer leave a half-read list for the next one, and this line would
    // report it.
    ASSERT_EQ(fast.has_value(), c.fast_reads_it);
    // A document given up on has done its work by the state it leaves. It is not compared, and the
    // exact reader need not accept it either, as with the role "User".
    if (!fast) continue;
    const auto exact = detail::read_request_exact(c.json);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(fast->messages, exact->messages);
  }
}

// The two lists ask for different things. For the failures the fast path must decline, and
// read_request must report the exact reader's error. For the valid ones only the result of
// read_request counts, whichever path gave it.
TEST(FastRead, LeavesTheRestToTheExactReader) {
  struct Case {
    const char* name;
    std::string_view json;
  };
  // Not all of these are broken JSON: a missing model, an unknown role or a repeated named field
  // is well formed but not a request. The max_tokens case is 4294967296, one more than the largest
  // 32-bit value, which the first test expects to be taken.
  const Case failures[] = {
      {"a colon after a value", R"({"model":"m","messages":[],"tools":[{"type":"":"ls"}]})"},
      {"a value without a comma", R"({"model":"m" "messages":[]})"},
      {"trailing characters", R"({"model":"m","messages":[]} x)"},
      {"a second document", R"({"model":"m","messages":[]}{})"},
      {"raw control byte in a string", "{\"model\":\"a\x01\",\"messages\":[]}"},
      {"raw control byte in a key", "{\"model\":\"m\",\"messages\":[],\"k\x1f\":1}"},
      {"invalid escape", R"({"model":"\q","messages":[]})"},
      {"lone high surrogate", R"({"model":"\ud800","messages":[]})"},
      {"lone low surrogate", R"({"model":"\udc00x","messages":[]})"},
      {"lone surrogate in a key", R"({"model":"m","messages":[],"\udc00":1})"},
      {"invalid UTF-8", "{\"model\":\"\xc3\x28\",\"messages\":[]}"},
      {"number with a leading zero", R"({"model":"m","messages":[],"n":01})"},
      {"number without digits after the point", R"({"model":"m","messages":[],"n":1.})"},
      {"number out of range", R"({"model":"m","messages":[],"n":1e400})"},
      {"zero with an exponent past the double range", R"({"model":"m","messages":[],"n":0e310})"},
      {"misspelt literal", R"({"model":"m","messages":[],"stream":tru})"},
      {"literal with a tail", R"({"model":"m","messages":[],"n":nullx})"},
      {"unclosed", R"({"model":"m","messages":[)"},
      {"missing field", R"({"messages":[]})"},
      {"repeated named field", R"({"model":"m","model":"n","messages":[]})"},
      {"wrong type", R"({"model":1,"messages":[]})"},
      {"unknown role", R"({"model":"m","messages":[{"role":"User","content":"x"}]})"},
      {"null content of a user", R"({"model":"m","messages":[{"role":"user","content":null}]})"},
      {"max_tokens negative", R"({"model":"m","messages":[],"max_tokens":-1})"},
      {"max_tokens past 32 bits", R"({"model":"m","messages":[],"max_tokens":4294967296})"},
      {"function missing on a function tool",
       R"({"model":"m","messages":[],"tools":[{"type":"function"}]})"},
      {"part without a type",
       R"({"model":"m","messages":[{"role":"user","content":[{"text":"x"}]}]})"},
      {"text part with an image only",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","image_url":{"url":"u"}}]}]})"},
      {"stop list with a number", R"({"model":"m","messages":[],"stop":["a",1]})"},
      {"not an object", R"(["m",[]])"},
      {"empty", ""},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const auto exact = detail::read_request_exact(c.json);
    ASSERT_FALSE(exact.has_value());
    // The fast path gives no reason, only an empty result. That is why the error compared below
    // can be held to the exact reader's.
    EXPECT_FALSE(detail::read_request_fast(c.json, c.json.size()).has_value());
    const auto combined = read_request(c.json);
    ASSERT_FALSE(combined.has_value());
    // Message and kind are both compared, so a caller of read_request cannot tell from the error
    // that another path was tried.
    EXPECT_EQ(combined.error().message, exact.error().message);
    EXPECT_EQ(combined.error().kind, exact.error().kind);
  }

  // In the parameters case the key "a" stands first and third with "c" between, so its two values
  // become neighbours only once the keys are sorted. A check for repeats among neighbours as sent
  // would not see it.
  const Case valid[] = {
      {"array form", R"({"model":"m","messages":[["user","hi",null,null,null]]})"},
      {"text before the part's type",
       R"({"model":"m","messages":[{"role":"user","content":[{"text":"x","type":"text"}]}]})"},
      {"repeated key inside an unnamed value", R"({"model":"m","messages":[],"x":{"a":1,"a":2}})"},
      {"repeated key inside parameters, apart until sorted",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"b":{"a":1,"c":2,"a":3},"a":0}}}]})"},
      {"negative zero temperature", R"({"model":"m","messages":[],"temperature":-0})"},
      {"underflowing number", R"({"model":"m","messages":[],"x":1e-400})"},
      {"near the double range", R"({"model":"m","messages":[],"x":1.7976931348623157e308})"},
  };
  // Nothing is asserted about the fast path alone, so it may learn to take any of these later as
  // long as the written request stays the same.
  for (const auto& c : valid) {
    SCOPED_TRACE(c.name);
    const auto exact = detail::read_request_exact(c.json);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    const auto combined = read_request(c.json);
    ASSERT_TRUE(combined.has_value()) << combined.error().message;
    EXPECT_EQ(write_request(*combined), write_request(*exact));
  }
}

// Responses have their own pair of readers. The answer carries nulls and an unnamed object inside
// usage, so the fast reader must step over or keep members it has no field for and still find the
// totals.
TEST(FastRead, AnswersComeOutTheSame) {
  const std::string_view answer =
      R"({"id":"x","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi","refusal":null},"finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"details":{"a":1}},"system_fingerprint":"s"})";
  const auto exact = detail::read_response_exact(answer);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  // The size is passed as the capacity, which announces no spare bytes behind the literal.
  const auto fast = detail::read_response_fast(answer, answer.size());
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->id, exact->id);
  EXPECT_EQ(fast->created, exact->created);
  // The count is asserted before choices[0] is used, since indexing an empty list would be
  // undefined.
  ASSERT_EQ(fast->choices.size(), 1u);
  EXPECT_EQ(fast->choices[0].message, exact->choices[0].message);
  // Checked against the literal values from the answer, so these hold even if both readers were
  // wrong in the same way.
  EXPECT_EQ(fast->choices[0].finish_reason, "stop");
  EXPECT_EQ(fast->usage.total_tokens, 3u);
}

}  // namespace
}  // namespace vestigar::chat_types
