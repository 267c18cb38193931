/*
 * Checks classify_fast, which picks an intent from keywords in the last user message. A
 * hand-written table fixes intent, confidence and reasoning for chosen conversations. Two further
 * tests compare the intent with reference_intent, a plain search over kReference, first on random
 * texts and then on long texts with one keyword placed near chosen offsets. Both comparisons need
 * kReference to hold the same keywords and group order as the classifier, because the first group
 * with a match wins wherever in the text its keyword stands.
 */
#include "intent/classify_fast.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vestigar::intent {
namespace {

using chat_types::ChatMessage;
using chat_types::ContentPart;
using chat_types::ImageUrl;
using chat_types::MessageContent;
using chat_types::Role;

// Initialised by position, so the values must follow the member order of ContentPart: kind, text,
// image.
ContentPart text_part(std::string text) {
  return ContentPart{ContentPart::Kind::Text, std::move(text), {}};
}
ContentPart image_part(std::string url) {
  return ContentPart{ContentPart::Kind::ImageUrl, {}, ImageUrl{std::move(url), std::nullopt}};
}
ChatMessage message(Role role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}
// A literal reaches this overload by a mere array-to-pointer conversion, which ranks ahead of a
// user-defined conversion to MessageContent. The std::string built here selects the plain-text
// form of the content.
ChatMessage message(Role role, const char* text) {
  return message(role, MessageContent(std::string(text)));
}
ChatMessage user(MessageContent content) { return message(Role::User, std::move(content)); }
ChatMessage user(const char* text) { return message(Role::User, text); }

// This and kNoMatch both come with Intent::Unknown and confidence 0.3, so the reasoning alone
// tells a missing user text from a text without keywords.
constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";
constexpr std::string_view kShell = "Matched shell-related keywords";
constexpr std::string_view kMeta = "Matched meta-question keywords";
constexpr std::string_view kSimple = "Matched simple code keywords";
constexpr std::string_view kDebug = "Matched debug/error keywords";
constexpr std::string_view kVision = "Matched vision-related keywords";
constexpr std::string_view kReview = "Matched review/analysis keywords";
constexpr std::string_view kArchitecture = "Matched architecture/design keywords";
constexpr std::string_view kExploration = "Matched exploration/understanding keywords";

// One conversation and the full classification expected for it. The confidence belongs to the
// group that matched, for example 0.9 for Meta and 0.75 for Debug.
struct Case {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  std::string_view reasoning;
};

TEST(ClassifyFast, Table) {
  const Case cases[] = {
      {"no messages", {}, Intent::Unknown, 0.3f, kNoUser},
      {"only other roles",
       {message(Role::System, "list the files"), message(Role::Assistant, "run tests"),
        message(Role::Tool, "grep output")},
       Intent::Unknown,
       0.3f,
       kNoUser},
      {"last user message empty, earlier one matches",
       {user("list the files"), message(Role::Assistant, "ok"), user("")},
       Intent::Unknown,
       0.3f,
       kNoUser},
      {"empty part list", {user(std::vector<ContentPart>{})}, Intent::Unknown, 0.3f, kNoUser},
      {"image parts only",
       {user(std::vector{image_part("https://x/screenshot.png")})},
       Intent::Unknown,
       0.3f,
       kNoMatch},
      {"only the last user message counts",
       {user("who are you"), message(Role::Assistant, "a bot"), user("hello there"),
        message(Role::Assistant, "list the files")},
       Intent::Unknown,
       0.3f,
       kNoMatch},
      {"case folded", {user("Who are you?")}, Intent::Meta, 0.9f, kMeta},
      {"keyword's trailing blank belongs to it", {user("ls")}, Intent::Unknown, 0.3f, kNoMatch},
      {"ls with option", {user("ls -la")}, Intent::Shell, 0.8f, kShell},
      {"test inside latest beats group 3",
       {user("What is the latest version?")},
       Intent::Shell,
       0.8f,
       kShell},
      {"bug before review", {user("Please review these bugs")}, Intent::Debug, 0.75f, kDebug},
      {"error in beats error",
       {user("There is an error in line 3")},
       Intent::SimpleCode,
       0.7f,
       kSimple},
      {"find beats find where",
       {user("Find where the parser is defined")},
       Intent::Shell,
       0.8f,
       kShell},
      {"how does shadows how does this work",
       {user("how does this work?")},
       Intent::Exploration,
       0.7f,
       kExploration},
      {"plain error", {user("I get an error")}, Intent::Debug, 0.75f, kDebug},
      {"vision", {user("see attached")}, Intent::Vision, 0.8f, kVision},
      {"review", {user("Please AUDIT this")}, Intent::Review, 0.7f, kReview},
      {"architecture", {user("a new feature please")}, Intent::Architecture, 0.7f, kArchitecture},
      {"plan needs its blank", {user("the plan")}, Intent::Unknown, 0.3f, kNoMatch},
      {"keyword at the very end",
       {user("then we plan ")},
       Intent::Architecture,
       0.7f,
       kArchitecture},
      {"parts are joined with a line feed",
       {user(std::vector{text_part("I will look"), text_part(" for it")})},
       Intent::Unknown,
       0.3f,
       kNoMatch},
      {"text parts are lower-cased, images skipped",
       {user(std::vector{image_part("https://x/a.png"), text_part("SHOW FILES")})},
       Intent::Shell,
       0.8f,
       kShell},
      {"non-ASCII letters are lower-cased",
       {user("ＴＥＳＴ, DEBUĞ, ＤＥＳＩＧＮ: EXPLAIN ÇA")},
       Intent::Exploration,
       0.7f,
       kExploration},
      {"ascii keyword inside non-ASCII text",
       {user("Привет, EXPLAIN это")},
       Intent::Exploration,
       0.7f,
       kExploration},
      {"kelvin sign lowers to k",
       {user("ma\xE2\x84\xAA"
             "e it shorter: SHORTEN")},
       Intent::SimpleCode,
       0.7f,
       kSimple},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntentClassification got = classify_fast(c.messages);
    EXPECT_EQ(got.intent, c.intent);
    EXPECT_EQ(got.confidence, c.confidence);  // exact: the single-precision constants
    EXPECT_EQ(got.reasoning, c.reasoning);
    // Keyword matching names no sub-intent, whether or not a group matched.
    EXPECT_FALSE(got.sub_intent.has_value());
  }
}

// The keyword table as given, used as a slow reference: one search per keyword in table order.
struct Group {
  Intent intent;
  std::vector<std::string_view> keywords;
};
// Groups stand in priority order; the order of keywords inside a group cannot change the intent.
// Keywords must be lower case, since reference_intent folds the text but not the table. A trailing
// blank is part of the keyword: "ls -la" contains "ls ", a bare "ls" does not.
const std::vector<Group> kReference{
    {Intent::Shell,
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
      "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::Meta,
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SimpleCode,
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
      "one-liner", "shorten", "simplify"}},
    {Intent::Debug,
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
      "debug"}},
    {Intent::Vision,
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
      "see the"}},
    {Intent::Review,
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::Architecture,
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
      "implement", "plan "}},
    {Intent::Exploration,
     {"how does", "how does this work", "where is", "find where", "understand", "explain",
      "document", "show me the"}},
};

// Takes the text by value because it folds the copy in place, leaving the caller's text as it was
// for classify_fast.
Intent reference_intent(std::string text) {
  for (char& c : text) {
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Bytes of multi-byte UTF-8 characters lie
    // outside the tested range and stay unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  // Walks the groups outside and the text inside, so a keyword late in the text still beats an
  // earlier one from a lower group.
  for (const Group& group : kReference) {
    for (const std::string_view keyword : group.keywords) {
      if (text.find(keyword) != std::string::npos) return group.intent;
    }
  }
  return Intent::Unknown;
}

// Random texts built from keyword fragments, at sizes on both sides of the point where the scan
// splits the text into parallel walks, so that keywords straddle every split.
TEST(ClassifyFast, AgreesWithOneSearchPerKeyword) {
  std::vector<std::string_view> fragments{" ", "x", "\n", "Z", "é"};
  for (const Group& group : kReference) {
    for (const std::string_view keyword : group.keywords) {
      fragments.push_back(keyword);
      // Adds both halves of a keyword for cuts at offsets 1, 3, 5 and so on. "ls " gives "l" and
      // "s ". Drawn at random, the halves form near misses or join up to a whole keyword again.
      for (std::size_t cut = 1; cut < keyword.size(); cut += 2) {
        fragments.push_back(keyword.substr(0, cut));
        fragments.push_back(keyword.substr(cut));
      }
    }
  }
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // may map the same numbers differently in another one.
  std::mt19937 rng(2024);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  // Serves two separate one-in-four draws: whether a fragment is put in upper case, and whether it
  // is used at all instead of filler.
  std::uniform_int_distribution<int> upper(0, 3);
  std::size_t matched = 0;
  for (const std::size_t target : {10u, 70u, 80u, 90u, 300u, 1000u, 5000u}) {
    for (int round = 0; round < 300; ++round) {
      std::string text;
      // Pieces are added whole, so a text may end somewhat past the target. Filler runs grow with
      // the target, 1 dot at 10 and 51 at 1000, which keeps long texts from collecting so many
      // fragments that a match is nearly certain.
      while (text.size() < target) {
        std::string fragment(fragments[pick(rng)]);
        if (upper(rng) == 0 && fragment != "é") {
          for (char& c : fragment) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
          }
        }
        // Mostly filler, so that texts without any keyword or with a single late one occur.
        text += upper(rng) == 0 ? fragment : std::string(target / 20 + 1, '.');
      }
      const Intent want = reference_intent(text);
      matched += want != Intent::Unknown ? 1 : 0;
      const std::vector messages{user(MessageContent(text))};
      // Stops at the first disagreement and prints the text, which is enough to rerun that case
      // alone.
      ASSERT_EQ(classify_fast(messages).intent, want) << text;
    }
  }
  EXPECT_GT(matched, 100u);  // the texts exercise matches, not only misses
}

// Every keyword at every position around the borders between the parallel walks of a long text
// and at its ends.
TEST(ClassifyFast, KeywordsAtEverySplitOfALongText) {
  // Long enough to be split into eight walks; each border is visited with every keyword
  // straddling it.
  constexpr std::size_t kSize = 1024;
  // The length of "how does this work", the longest keyword in kReference. A longer keyword needs
  // a larger value here, or its earliest positions before a border are left out.
  constexpr std::size_t kLongest = 18;
  std::vector<std::size_t> positions;
  for (std::size_t border = 0; border <= kSize; border += kSize / 8) {
    // For the border at 128 this gives positions 110 to 129: an 18-byte keyword goes from ending
    // right at the border to starting just past it. The conditional keeps the unsigned subtraction
    // from wrapping at border 0.
    for (std::size_t at = border > kLongest ? border - kLongest : 0; at <= border + 1 && at < kSize;
         ++at) {
      positions.push_back(at);
    }
  }
  for (const Group& group : kReference) {
    for (const std::string_view keyword : group.keywords) {
      for (const std::size_t at : positions) {
        // A keyword that would run past the end is left out, since replace would lengthen the
        // text. A six-byte keyword fits last at 1018.
        if (at + keyword.size() > kSize) continue;
        // No keyword contains a 'q', so the filler can neither complete a keyword nor create a
        // second one.
        std::string text(kSize, 'q');
        text.replace(at, keyword.size(), keyword);
        const std::vector messages{user(MessageContent(text))};
        // The expected value is not simply group.intent, because a keyword can contain one of an
        // earlier group: "find where" is listed under Exploration but holds "find " and so yields
        // Shell.
        ASSERT_EQ(classify_fast(messages).intent, reference_intent(text))
            << keyword << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vestigar::intent
