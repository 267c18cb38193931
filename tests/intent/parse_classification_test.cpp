/*
 * Checks how parse_classification digs a JSON value out of a free-form model answer and turns it
 * into intent, confidence, reasoning and sub_intent. One table holds answers that must parse, with
 * defaults standing in for members that are absent or of the wrong type; a second covers the
 * text-to-float conversion; a third holds answers that must fail. The split matters: valid JSON of
 * an unexpected shape, such as [1, 2], succeeds with Unknown and 0, while text that yields no
 * valid JSON is an error with a fixed prefix.
 */
#include "intent/parse_classification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vestigar::intent {
namespace {

// Expected when reasoning is absent or not a string. An empty string that is present counts as
// given and must not be replaced by this text.
constexpr std::string_view kDefaultReasoning = "No reasoning provided";
constexpr std::string_view kPrefix = "Failed to parse intent classification: ";

// The expected classification, one field per member of the result. Wrong JSON types never show up
// as errors here; they appear as the default of the one field concerned, and the other fields keep
// their parsed values.
struct Want {
  Intent intent;
  // No range applies: 2 and -0.5 come through unchanged.
  float confidence;
  std::string reasoning;
  // Empty for a missing member and equally for null, a number or an object; only a JSON string
  // fills it.
  std::optional<std::string> sub_intent;
};

// One answer with its expected result. The name is printed through SCOPED_TRACE, since the answers
// themselves may hold line breaks or invisible white space.
struct Case {
  const char* name;
  std::string answer;
  Want want;
};

TEST(ParseClassification, Parses) {
  // The same object is wrapped in different surroundings below, so equal results show that only
  // the extraction differs. In the case with a json fence, the later "{really}" does no harm
  // because the span ends at the closing fence; without such a fence, a brace in later prose would
  // be taken into the span, as the failure table shows.
  const std::string object =
      R"({"intent": "shell", "confidence": 0.92, "reasoning": "listing files"})";
  const Case cases[] = {
      {"bare object", object, {Intent::Shell, 0.92f, "listing files", std::nullopt}},
      {"fenced with prose around",
       "Sure! Here it is:\n```json\n" + object + "\n```\nHope that helps {really}.",
       {Intent::Shell, 0.92f, "listing files", std::nullopt}},
      {"fence without closing fence runs to the end",
       "```json\n" + object + "\n  ",
       {Intent::Shell, 0.92f, "listing files", std::nullopt}},
      {"prose around a bare object",
       "The answer is " + object + " as requested.",
       {Intent::Shell, 0.92f, "listing files", std::nullopt}},
      {"plain fence is not a json fence",
       "```\n" + object + "\n```",
       {Intent::Shell, 0.92f, "listing files", std::nullopt}},
      {"fence without brackets falls through to the object rule",
       R"({"intent":"META"} then ```json nothing)",
       {Intent::Meta, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"array of two numbers",
       "[1, 2]",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"array inside prose",
       "numbers: [1, 2] done",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"bare number, trimmed",
       " \n\t0.5\r\n ",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"bare string trimmed of Unicode white space",
       "\xC2\xA0\xE3\x80\x80\"SHELL\"\xE2\x80\xA8",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"bare null", "null", {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"closing brace before opening brace skips to the array rule",
       "} [true] {",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"SIMPLECODE",
       R"({"intent":"SIMPLECODE"})",
       {Intent::SimpleCode, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"simple_code",
       R"({"intent":"simple_code"})",
       {Intent::SimpleCode, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"Simple Code",
       R"({"intent":"Simple Code"})",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"trailing space in intent",
       R"({"intent":"SHELL "})",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"escaped intent",
       R"({"intent":"\u0053HELL"})",
       {Intent::Shell, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"intent not a string",
       R"({"intent":["SHELL"], "confidence": 1})",
       {Intent::Unknown, 1.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"confidence as string",
       R"({"intent":"debug","confidence":"0.9"})",
       {Intent::Debug, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"confidence above one not clamped",
       R"({"confidence":2})",
       {Intent::Unknown, 2.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"negative confidence",
       R"({"confidence":-0.5e0})",
       {Intent::Unknown, -0.5f, std::string(kDefaultReasoning), std::nullopt}},
      {"confidence as large integer",
       R"({"confidence":18446744073709551615})",
       {Intent::Unknown, 18446744073709551615.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"empty reasoning stays empty",
       R"({"reasoning":""})",
       {Intent::Unknown, 0.0f, "", std::nullopt}},
      {"reasoning with escapes",
       R"({"reasoning":"a\"b\n\u00e9"})",
       {Intent::Unknown, 0.0f, "a\"b\né", std::nullopt}},
      {"reasoning not a string",
       R"({"reasoning":null})",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"sub_intent string",
       R"({"intent":"REVIEW","sub_intent":"security"})",
       {Intent::Review, 0.0f, std::string(kDefaultReasoning), "security"}},
      {"sub_intent null",
       R"({"sub_intent":null})",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"sub_intent number",
       R"({"sub_intent":3})",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"sub_intent object",
       R"({"sub_intent":{"a":"b"}})",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"nested keys are not members",
       R"({"extra":{"intent":"SHELL","confidence":1,"reasoning":"x","sub_intent":"y"}})",
       {Intent::Unknown, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
      {"unknown keys ignored",
       R"({"x":1,"intent":"META","y":{"z":[1,{}]},"confidence":0.5})",
       {Intent::Meta, 0.5f, std::string(kDefaultReasoning), std::nullopt}},
      {"repeated key keeps the last value",
       R"({"intent":"SHELL","intent":"META","confidence":0.9,"confidence":"x"})",
       {Intent::Meta, 0.0f, std::string(kDefaultReasoning), std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_classification(c.answer);
    // Guards the dereferences below. A failed ASSERT leaves the whole test, so the cases after a
    // failing one are not run.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->intent, c.want.intent);
    // Exact comparison is intended: the parser and the compiler both round the same decimal text
    // to the nearest float, so 0.92 and 0.92f are the same bits.
    EXPECT_EQ(got->confidence, c.want.confidence);
    EXPECT_EQ(got->reasoning, c.want.reasoning);
    EXPECT_EQ(got->sub_intent, c.want.sub_intent);
  }
}

// Numbers become the nearest float, directly from their text.
TEST(ParseClassification, ConfidenceConversion) {
  // Numbers beyond the float range become infinity instead of failing. The limit lies half a step
  // above the largest float: 3.4028235e38 still rounds down to max(), 3.4028236e38 does not. At
  // the other end 1e-45 rounds up to the smallest subnormal, about 1.4e-45, while 1e-50 becomes
  // zero.
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    std::string number;
    float want;
  } cases[] = {
      {"0.92", 0.92f},
      {"1.5", 1.5f},
      {"-0", -0.0f},
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1e400", kInf},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.4028236e38", kInf},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      // Halfway between two floats only in decimal: rounding through a double would round to
      // even at the second step and give the lower float.
      {"1.00000005960464477550", 1.0000001f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The number goes in without quotes, since a quoted one would be a string and give the default
    // 0.
    const auto got = parse_classification("{\"confidence\":" + c.number + "}");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->confidence, c.want);
    // Needed because -0.0f == 0.0f holds: the comparison above cannot notice a lost sign for "-0"
    // or "-1e-50".
    EXPECT_EQ(std::signbit(got->confidence), std::signbit(c.want));
  }
}

// These answers hold no valid JSON once the span is cut out. Without a fence the span reaches from
// the first opening to the last closing brace, so for two objects in a row it covers both and the
// space between them, which is not one JSON value.
TEST(ParseClassification, Failures) {
  const struct {
    const char* name;
    // The last entry, 200 nested arrays, is balanced and well-formed, so it can fail on its depth
    // alone.
    std::string answer;
  } cases[] = {
      {"empty answer", ""},
      {"white space only", " \n "},
      {"apology", "I'm sorry, I cannot classify this request."},
      {"fenced object containing an array", "```json\n{\"intent\":\"SHELL\",\"tags\":[1]}\n```"},
      {"closing brace in later prose", "Answer: {\"intent\":\"SHELL\"} (see {note})."},
      {"closing brace in later prose, plain", "Answer: {\"intent\":\"SHELL\"} and }"},
      {"two objects", "{\"intent\":\"SHELL\"} {\"intent\":\"META\"}"},
      {"trailing comma", "{\"intent\":\"SHELL\",}"},
      {"single quotes", "{'intent':'SHELL'}"},
      {"comment", "{\"intent\":\"SHELL\" /* c */}"},
      {"truncated", "```json\n{\"intent\":\"SHELL\""},
      {"no span and no other brackets", "} {"},
      {"invalid UTF-8 in a string", "{\"intent\":\"\xFF\"}"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_classification(c.answer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), error::ErrorKind::Intent);
    EXPECT_TRUE(got.error().payload_text().starts_with(kPrefix)) << got.error().payload_text();
    // Strictly longer than the prefix, so that a failure with no detail after the colon is caught
    // too.
    EXPECT_GT(got.error().payload_text().size(), kPrefix.size());
  }
}

TEST(ParseClassification, ErrorTextNamesTheProblem) {
  // Has no braces or brackets to cut at, so the text itself is parsed and the problem is reported
  // at offset 0.
  const auto got = parse_classification("nope");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().payload_text(),
            "Failed to parse intent classification: syntax error (offset=0)");
  // text() is payload_text() with the wording of the error kind in front; the other tests look at
  // the payload alone.
  EXPECT_EQ(got.error().text(),
            "Intent classification error: Failed to parse intent classification: syntax error "
            "(offset=0)");
}

}  // namespace
}  // namespace vestigar::intent
