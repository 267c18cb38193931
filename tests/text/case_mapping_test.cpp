/*
 * Checks to_lower and to_upper in two ways: against fixed tables of Unicode and malformed input,
 * and against ICU called directly on generated text. The tables cover mappings that change length
 * or depend on neighbouring letters. A final test covers a long text whose result is larger than
 * its input.
 */
#include "text/case_mapping.hpp"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

#include <random>
#include <string>
#include <string_view>

namespace vestigar::text {
namespace {

struct Case {
  const char* name;
  // Held as std::string so that a text with an embedded NUL keeps its full length.
  std::string input;
  std::string lower;
  std::string upper;
};

TEST(CaseMapping, FullMappingsAndContext) {
  const Case cases[] = {
      {"empty", "", "", ""},
      {"ascii", "Hello, World! 123", "hello, world! 123", "HELLO, WORLD! 123"},
      {"sharp s grows", "straße", "straße", "STRASSE"},
      {"final sigma", "ΣΑΣ", "σας", "ΣΑΣ"},
      {"sigma alone is not final", "Σ", "σ", "Σ"},
      {"final sigma before space", "ΟΔΟΣ ΣΑΣ", "οδος σας", "ΟΔΟΣ ΣΑΣ"},
      {"dotted capital I", "İ", "i\xCC\x87", "İ"},
      {"ligature fi", "ﬁle", "ﬁle", "FILE"},
      {"cyrillic", "Привет", "привет", "ПРИВЕТ"},
      {"kelvin sign lowers to ascii k", "\xE2\x84\xAA", "k", "\xE2\x84\xAA"},
      {"embedded nul", std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(to_upper(c.input), c.upper);
  }
}

TEST(CaseMapping, InvalidUtf8PassesThrough) {
  // Malformed bytes must come out unchanged while the valid letters around them are still mapped.
  const Case cases[] = {
      {"lone continuation byte", "A\x80z", "a\x80z", "A\x80Z"},
      {"truncated sequence at end", "Ab\xC3", "ab\xC3", "AB\xC3"},
      {"overlong encoding", "X\xC0\xAFY", "x\xC0\xAFy", "X\xC0\xAFY"},
      {"byte 0xFF", "\xFFQ", "\xFFq", "\xFFQ"},
      {"surrogate encoded", "\xED\xA0\x80s", "\xED\xA0\x80s", "\xED\xA0\x80S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(to_upper(c.input), c.upper);
  }
}

std::string icu_map(bool lower, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  // Three times the input leaves room for the largest growth: "ΐ" takes two bytes and upper-cases
  // to six.
  std::string out(text.size() * 3 + 1, '\0');
  const auto fn = lower ? &ucasemap_utf8ToLower : &ucasemap_utf8ToUpper;
  const int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                       static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The byte-wise path must give exactly what ICU gives, including around the block boundaries of
// the fast path and when a non-ASCII byte appears late in the text.
TEST(CaseMapping, AsciiFastPathMatchesIcu) {
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> ascii(0, 127);
  for (const std::size_t size : {1u, 63u, 64u, 65u, 127u, 128u, 200u, 4096u}) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(ascii(rng));
    SCOPED_TRACE(size);
    EXPECT_EQ(to_lower(text), icu_map(true, text));
    EXPECT_EQ(to_upper(text), icu_map(false, text));
    // Tries the start, middle and end; for size 1 all three are index 0. One byte is replaced by
    // six, so the text grows by five.
    for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string mixed = text;
      mixed.replace(at, 1, "ΣÄß");
      SCOPED_TRACE(at);
      EXPECT_EQ(to_lower(mixed), icu_map(true, mixed));
      EXPECT_EQ(to_upper(mixed), icu_map(false, mixed));
    }
  }
}

TEST(CaseMapping, LongTextThatGrowsIsMappedWhole) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "ßŉ";  // each grows when upper-cased
  // The input is 20,000 bytes and the result 25,000, since each four-byte pair becomes five bytes.
  const std::string upper = to_upper(text);
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "SSʼN";
  EXPECT_EQ(upper, want);
}

}  // namespace
}  // namespace vestigar::text
