/*
 * Checks how token counts are read from a model's JSON answer and from a stream of server-sent
 * events. The body tests run the same inputs through the normal reader and the exact reader, first
 * on chosen cases, then on systematically damaged documents where the two must agree. The stream
 * tests push text chunk by chunk into a scanner through feed_all, which collects the reported
 * pairs, and check what the scanner holds back between chunks.
 */
#include "server/token_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vestigar::server {
namespace {

using Usage = std::pair<std::uint64_t, std::uint64_t>;

// Both readings: as the server reads (fast, the exact reader on what it refuses), and exact alone.
struct Read {
  // Goes into the failure trace, so a failing case tells which reader gave the wrong answer.
  const char* name;
  std::optional<ReportedUsage> (*read)(std::string_view);
};
constexpr Read kReads[] = {{"as read", read_reported_usage},
                           {"exact", detail::read_reported_usage_exact}};

TEST(ReadReportedUsage, TakesOnlyNonNegativeIntegersThatFit) {
  // The two counts are judged separately: nullopt means that one is absent or unusable while the
  // other may still be reported. With 18446744073709551616, one above the largest u64, prompt is
  // nullopt and completion is still 1.
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
  };
  const std::vector<Case> cases = {
      {"both", R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", 10, 5},
      {"largest u64", R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})",
       18446744073709551615ull, 0},
      {"above u64", R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})",
       std::nullopt, 1},
      {"fraction", R"({"usage":{"prompt_tokens":10.0,"completion_tokens":1e1}})", std::nullopt,
       std::nullopt},
      {"negative", R"({"usage":{"prompt_tokens":-1,"completion_tokens":2}})", std::nullopt, 2},
      {"string and null", R"({"usage":{"prompt_tokens":"3","completion_tokens":null}})",
       std::nullopt, std::nullopt},
      {"usage not an object", R"({"usage":[{"prompt_tokens":1,"completion_tokens":2}]})",
       std::nullopt, std::nullopt},
      {"nested deeper", R"({"x":{"usage":{"prompt_tokens":1,"completion_tokens":2}}})",
       std::nullopt, std::nullopt},
      {"keys inside nested value of usage",
       R"({"usage":{"details":{"prompt_tokens":1},"completion_tokens":2}})", std::nullopt, 2},
      {"body is an array", R"([{"usage":{"prompt_tokens":1,"completion_tokens":2}}])", std::nullopt,
       std::nullopt},
      {"later usage replaces earlier",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":7}})", 7,
       std::nullopt},
      {"escaped key", R"({"us\u0061ge":{"prompt_tokens":4,"completion_tokens":4}})", 4, 4},
  };
  for (const Case& c : cases) {
    for (const Read read : kReads) {
      SCOPED_TRACE(std::string(c.name) + ", " + read.name);
      const auto usage = read.read(c.json);
      // The cases are valid JSON, so the outer optional must be filled even if both counts are
      // missing; an empty one is kept for text that is refused as a document.
      ASSERT_TRUE(usage.has_value());
      EXPECT_EQ(usage->prompt_tokens, c.prompt);
      EXPECT_EQ(usage->completion_tokens, c.completion);
    }
  }
}

TEST(ReadReportedUsage, RejectsWhatIsNotOneJsonDocument) {
  // Covers empty and cut-off text, trailing characters, a byte that is not UTF-8, a trailing
  // comma, a raw tab in a string, a lone surrogate, a leading zero and enormous exponents.
  for (const std::string json :
       {"", "{", "<html>502</html>", R"({"a":1} x)", "{\"a\":\"\xff\"}",
        "{\"usage\":{\"prompt_tokens\":1,}}", "{\"a\":\"\t\"}", R"({"a":"\ud800"})", R"({"a":01})",
        R"({"a":4E-3988888888888898888})", R"([0e12345678901])"}) {
    for (const Read read : kReads) {
      SCOPED_TRACE(json + ", " + read.name);
      EXPECT_FALSE(read.read(json).has_value());
    }
  }
  // Valid JSON past what the fast reading takes: nesting far deeper than the usual parser limit,
  // numbers beyond 64 bits or a double's range.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // 1E400 exceeds a double's range of about 1.8e308 and the 400 nines exceed 64 bits, yet both are
  // valid JSON numbers. The prompt count is therefore missing, and completion must still come out
  // as 3.
  const std::string far = R"({"usage":{"prompt_tokens":1E400,"completion_tokens":3},"n":)" +
                          std::string(400, '9') + "}";
  for (const Read read : kReads) {
    SCOPED_TRACE(read.name);
    EXPECT_TRUE(read.read(deep).has_value());
    const auto usage = read.read(far);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->prompt_tokens, std::nullopt);
    EXPECT_EQ(usage->completion_tokens, 3u);
  }
}

// The fast reading and the exact reader give the same answer for every document: each case cut
// short at every byte and with every byte replaced by one of the bytes that change a document's
// meaning.
TEST(ReadReportedUsage, FastReadingAgreesWithTheExactReader) {
  const std::vector<std::string> documents = {
      R"({"id":"x","choices":[{"message":{"content":"a\"b\u00e9"}}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
      R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5e3},"usage":{"prompt_tokens":9223372036854775808}})",
      R"({"us\u0061ge":{"completion_tokens":18446744073709551615,"prompt_tokens":[1]},"x":[true,false,null,-0,0.0]})",
      R"([{"usage":{"prompt_tokens":1}},{"a":{}}])",
      R"({"usage":{"prompt_tokens":7,"completion_tokens":0},"logprobs":[-0.5,0.0,1e-2147483647]})",
  };
  // The NUL is appended as a char because inside the literal it would end the string; 0x80 alone
  // is not valid UTF-8.
  const std::string replacements = std::string("\"{}[]:,\\01-.eu tnx") + '\0' + "\x80";
  // A failed ASSERT_EQ leaves just the lambda, so the loops go on to the next variant. When both
  // readers refuse there is nothing more to compare.
  const auto compare = [](const std::string& json) {
    const auto fast = read_reported_usage(json);
    const auto exact = detail::read_reported_usage_exact(json);
    ASSERT_EQ(fast.has_value(), exact.has_value()) << json;
    if (!fast) return;
    EXPECT_EQ(fast->prompt_tokens, exact->prompt_tokens) << json;
    EXPECT_EQ(fast->completion_tokens, exact->completion_tokens) << json;
  };
  for (const std::string& document : documents) {
    // The bound is inclusive: cut 0 gives the empty text and cut size() the whole document,
    // unchanged.
    for (std::size_t cut = 0; cut <= document.size(); ++cut) compare(document.substr(0, cut));
    for (std::size_t at = 0; at < document.size(); ++at) {
      for (const char byte : replacements) {
        // A new copy for each byte keeps the damage to one position at a time.
        std::string changed = document;
        changed[at] = byte;
        compare(changed);
      }
    }
  }
}

// The scanner is passed by reference, so an unfinished line stays in it and a later call can
// complete it. Pairs are returned in the order reported, prompt first.
std::vector<Usage> feed_all(SseUsageScanner& scanner, const std::vector<std::string>& chunks) {
  std::vector<Usage> seen;
  for (const std::string& chunk : chunks) {
    scanner.feed(chunk, [&](std::uint64_t p, std::uint64_t c) { seen.emplace_back(p, c); });
  }
  return seen;
}

// What the cases pin: a line counts once its line feed arrives, the prefix must be "data: " in
// lower case with the blank, both counts must be present, and a pair of zeros is not reported
// while 12 and 0 is.
TEST(SseUsageScanner, CountsUsageLinesAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Usage> want;
  };
  // No line end here, so cases can place it in the same chunk, in a later one, or leave it out.
  const std::string usage_line = R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":3}})";
  const std::vector<Case> cases = {
      {"one line", {usage_line + "\n\n"}, {{7, 3}}},
      {"crlf", {usage_line + "\r\n\r\n"}, {{7, 3}}},
      {"split inside the line, counted once when completed",
       {usage_line.substr(0, 20), usage_line.substr(20), "\n"},
       {{7, 3}}},
      {"split before the line feed only", {usage_line, "\n"}, {{7, 3}}},
      {"incomplete at the end is not examined", {usage_line}, {}},
      {"no blank after colon",
       {R"(data:{"usage":{"prompt_tokens":7,"completion_tokens":3}})"
        "\n"},
       {}},
      {"upper case field",
       {R"(DATA: {"usage":{"prompt_tokens":7,"completion_tokens":3}})"
        "\n"},
       {}},
      {"zeros",
       {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})"
        "\n"},
       {}},
      {"one zero",
       {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":0}})"
        "\n"},
       {{12, 0}}},
      {"missing completion",
       {R"(data: {"usage":{"prompt_tokens":12}})"
        "\n"},
       {}},
      {"done and junk", {"data: [DONE]\n", "data: not json\n", "event: x\n: comment\n"}, {}},
      {"escaped key still found",
       {R"(data: {"us\u0061ge":{"prompt_tokens":7,"completion_tokens":3}})"
        "\n"},
       {{7, 3}}},
      {"content lines without usage",
       {R"(data: {"choices":[{"delta":{"content":"usage \u00e9"}}]})"
        "\n",
        R"(data: {"choices":[{"delta":{"content":"hi"}}]})"
        "\n"},
       {}},
      {"every usage line counts",
       {usage_line + "\n" +
        R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})"
        "\n"},
       {{7, 3}, {1, 1}}},
      {"several lines in one chunk with a split tail",
       {"data: {\"a\":1}\n" + usage_line.substr(0, 10), usage_line.substr(10) + "\ndata: [DONE]\n"},
       {{7, 3}}},
      // Chunks that hold no "usage" are passed over whole; the line they end in must still be
      // kept for the next chunk.
      {"key split across chunks",
       {"data: {\"us", "age\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n"},
       {{7, 3}}},
      {"tail of a chunk without usage completed later",
       {"data: {\"a\":1}\n" + usage_line.substr(0, 9), usage_line.substr(9) + "\n"},
       {{7, 3}}},
      {"line completed by a chunk whose other lines have no usage",
       {usage_line.substr(0, 30), usage_line.substr(30) + "\ndata: {\"a\":1}\ndata: {\"b\""},
       {{7, 3}}},
      {"lines after a completed line still read",
       {"data: {\"a\"", ":1}\n" + usage_line + "\n"},
       {{7, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scanner per case, since a leftover partial line would join the next case's first
    // chunk.
    SseUsageScanner scanner;
    EXPECT_EQ(feed_all(scanner, c.chunks), c.want);
  }
}

TEST(SseUsageScanner, DropsAnOverlongPartialLine) {
  SseUsageScanner scanner;
  // The usage object is already complete while the pad string is left open, so filler brings the
  // line to an exact length and a quote, brace and line feed finish it later.
  const std::string prefix = R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":3},"pad":")";
  // Exactly at the bound the partial line is kept and still counted.
  std::string at_bound =
      prefix + std::string(SseUsageScanner::kMaxPartialLine - prefix.size(), 'x');
  EXPECT_TRUE(feed_all(scanner, {at_bound}).empty());
  EXPECT_EQ(scanner.buffered(), SseUsageScanner::kMaxPartialLine);
  EXPECT_EQ(feed_all(scanner, {"\"}\n"}), (std::vector<Usage>{{7, 3}}));
  EXPECT_EQ(scanner.buffered(), 0u);

  // One byte more and the line is forgotten; the next line is read normally.
  SseUsageScanner over;
  EXPECT_TRUE(feed_all(over, {at_bound + "x"}).empty());
  EXPECT_EQ(over.buffered(), 0u);
  const std::string next = R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  // The leading quote and brace are the tail of the forgotten line and yield nothing; the line
  // feed ends it, and the pair from next is read.
  EXPECT_EQ(feed_all(over, {"\"}\n" + next + "\n"}), (std::vector<Usage>{{1, 2}}));
}

}  // namespace
}  // namespace vestigar::server
