/*
 * Table tests for the two steps of reading text with a declared charset: charset_of extracts the
 * name from a content type, and decode_to_utf8 converts bytes using such a name.
 */
#include "text/charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vestigar::text {
namespace {

TEST(CharsetOf, FindsTheParameter) {
  // The value comes back without quotes or surrounding spaces but with its letter case kept. An
  // empty value counts as absent, and "xcharset" must not match as a suffix.
  const struct {
    const char* name;
    const char* content_type;
    std::optional<std::string> want;
  } cases[] = {
      {"none", "text/plain", std::nullopt},
      {"plain", "text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"quoted", "text/plain; charset=\"utf-16le\"", "utf-16le"},
      {"name case and spaces", "text/html ;  CharSet = koi8-r ", "koi8-r"},
      {"after another parameter", "text/plain; format=flowed; charset=latin1", "latin1"},
      {"empty value", "text/plain; charset=", std::nullopt},
      {"similar name", "text/plain; xcharset=latin1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charset_of(c.content_type), c.want);
  }
}

TEST(DecodeToUtf8, DecodesAndReplacesInvalidBytes) {
  // Replacement is U+FFFD, bytes EF BF BD. A truncated but well-started sequence gives one, while
  // the encoded surrogate gives one for each of its three bytes.
  const struct {
    const char* name;
    std::string bytes;
    const char* charset;
    std::string want;
  } cases[] = {
      {"valid utf-8 unchanged", "busy \xE2\x9C\x93", "utf-8", "busy \xE2\x9C\x93"},
      {"invalid byte replaced",
       "a\xFF"
       "b",
       "utf-8",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence replaced", "a\xE2\x9C", "UTF-8", "a\xEF\xBF\xBD"},
      {"surrogate encoding is invalid", "\xED\xA0\x80", "utf-8",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin-1", "caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      {"utf-16le", std::string("h\0i\0", 4), "utf-16le", "hi"},
      {"unknown charset reads as utf-8", "ok\xFF", "no-such-charset", "ok\xEF\xBF\xBD"},
      {"empty", "", "utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.want);
  }
}

}  // namespace
}  // namespace vestigar::text
