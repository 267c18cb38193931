/*
 * Pins down how text becomes an Intent and how an Intent is printed. One table feeds spellings to
 * parse_intent: letter case is ignored and the underscore of SIMPLE_CODE may be dropped, while
 * padding, punctuation or a stray NUL gives Unknown instead of an error. The other checks that the
 * names printed by to_string parse back to the same value.
 */
#include "intent/intent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vestigar::intent {
namespace {

TEST(ParseIntent, Table) {
  const struct {
    // Must own its length: the entry built with a count of 6 ends in a NUL that a C string would
    // lose, turning it into a plain, matching "SHELL".
    std::string text;
    Intent want;
  } cases[] = {
      {"SHELL", Intent::Shell},
      {"shell", Intent::Shell},
      {"Shell", Intent::Shell},
      {"simple_code", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"simplecode", Intent::SimpleCode},
      {"debug", Intent::Debug},
      {"Architecture", Intent::Architecture},
      {"exploration", Intent::Exploration},
      {"review", Intent::Review},
      {"meta", Intent::Meta},
      {"vision", Intent::Vision},
      {"UNKNOWN", Intent::Unknown},
      {"", Intent::Unknown},
      {" SHELL", Intent::Unknown},
      {"SHELL ", Intent::Unknown},
      {"SHELL.", Intent::Unknown},
      {"Simple Code", Intent::Unknown},
      {"simple-code", Intent::Unknown},
      // Full upper-case mapping: dotless i and long s upper-case to ASCII letters.
      {"vısıon", Intent::Vision},
      {"ſhell", Intent::Shell},
      {"\xEF\xBD\x93hell", Intent::Unknown},  // full-width s stays full-width
      {std::string("SHELL\0", 6), Intent::Unknown},
      {std::string(200, 'a'), Intent::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_intent(c.text), c.want);
  }
}

TEST(IntentText, NamesRoundTrip) {
  const std::pair<Intent, std::string_view> names[] = {
      {Intent::Shell, "SHELL"},
      {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"},
      {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},
      {Intent::Vision, "VISION"},
      {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : names) {
    SCOPED_TRACE(name);
    // Parsing accepts both SIMPLECODE and SIMPLE_CODE, so only this direction fixes which spelling
    // is printed.
    EXPECT_EQ(to_string(intent), name);
    EXPECT_EQ(parse_intent(name), intent);
  }
}

}  // namespace
}  // namespace vestigar::intent
