// The keyword classifier on user messages that match no keyword: the worst case, since every
// byte of the text is looked at. A slow reference (lower-case, then one search per keyword in
// table order) runs beside it for comparison.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "intent/classify_fast.hpp"
#include "text/case_mapping.hpp"

namespace {

using vestigar::chat_types::ChatMessage;
using vestigar::chat_types::MessageContent;
using vestigar::chat_types::Role;

// Words that contain no keyword, alone or next to each other.
constexpr std::array<std::string_view, 16> kWords{
    "Lorem", "ipsum",   "dolor",  "sit",        "amet,",  "consectetur", "adipiscing", "elit;",
    "sed",   "eiusmod", "Tempor", "incididunt", "labore", "dolore",      "magna",      "aliqua.\n"};
// Each word holds at least one non-ASCII letter. Like kWords they must not form a keyword once
// lower-cased, or check_no_match skips the Unicode benchmark.
constexpr std::array<std::string_view, 4> kUnicodeWords{"Grüße", "ΣΟΦΙΑ", "naïve", "Überall"};

// Builds a system prompt followed by one user message of exactly `size` bytes. Callers rely on
// both: the byte counts they report are `size`, and BM_OneSearchPerKeyword takes its text from
// index 1.
std::vector<ChatMessage> no_match_conversation(std::size_t size, bool unicode) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    // With `unicode` set, one word in seven is non-ASCII, and all four get their turn: i = 3, 10,
    // 17, 24 pick indexes 3, 2, 1, 0.
    text +=
        unicode && i % 7 == 3 ? kUnicodeWords[i % kUnicodeWords.size()] : kWords[i % kWords.size()];
    text += ' ';
  }
  // The loop ends only once the text has reached `size`, so this cuts the overshoot of the last
  // word and never pads with zero bytes.
  text.resize(size);
  return {ChatMessage{Role::System, MessageContent(std::string("You are helpful.")), {}, {}, {}},
          ChatMessage{Role::User, MessageContent(std::move(text)), {}, {}, {}}};
}

// Classifies once, outside the timed loop, and compares the reasoning word for word, so a new
// wording of that default in the classifier skips both of its benchmarks. After SkipWithError the
// caller's loop runs no iteration, which is why callers need not return.
void check_no_match(benchmark::State& state, const std::vector<ChatMessage>& messages) {
  if (vestigar::intent::classify_fast(messages).reasoning != "No patterns matched, using default") {
    state.SkipWithError("the text matches a keyword");
  }
}

void BM_ClassifyFast(benchmark::State& state) {
  const auto messages = no_match_conversation(static_cast<std::size_t>(state.range(0)), false);
  check_no_match(state, messages);
  for (auto _ : state) {
    auto result = vestigar::intent::classify_fast(messages);
    // Keeps the compiler from dropping a call whose result is otherwise unused.
    benchmark::DoNotOptimize(result);
  }
  // Counts the user text alone; the few bytes of the system prompt are left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClassifyFast)
    ->Arg(4 << 10)
    ->Arg(32 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMicrosecond);

// Text with some non-ASCII letters takes the Unicode lower-casing path first.
void BM_ClassifyFastUnicode(benchmark::State& state) {
  const auto messages = no_match_conversation(static_cast<std::size_t>(state.range(0)), true);
  check_no_match(state, messages);
  for (auto _ : state) {
    auto result = vestigar::intent::classify_fast(messages);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClassifyFastUnicode)
    ->Arg(4 << 10)
    ->Arg(32 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMicrosecond);

// clang-format off
const std::vector<std::string_view> kKeywords{
    "list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
    "search for", "look for", "run ", "execute ", "build", "compile", "test",
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
    "fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
    "one-liner", "shorten", "simplify",
    "error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
    "debug",
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
    "see the",
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate",
    "design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
    "implement", "plan ",
    "how does", "how does this work", "where is", "find where", "understand", "explain",
    "document", "show me the"};
// clang-format on

// The reference: a lower-cased copy, then one search per keyword.
void BM_OneSearchPerKeyword(benchmark::State& state) {
  const auto messages = no_match_conversation(static_cast<std::size_t>(state.range(0)), false);
  // Copied before timing starts. The system prompt is not searched here.
  const std::string text = messages[1].content.as_text().str();
  for (auto _ : state) {
    // Lower-casing stays inside the loop because its cost belongs to the reference.
    const std::string lowered = vestigar::text::to_lower(text);
    std::size_t found = 0;
    for (const std::string_view keyword : kKeywords) {
      // There is no early exit, and a keyword that is absent makes find walk the whole text, so
      // the work grows with text size times the number of keywords.
      if (lowered.find(keyword) != std::string::npos) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OneSearchPerKeyword)
    ->Arg(4 << 10)
    ->Arg(32 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
