// Escaping of JSON string text: the writer scans many bytes a step, so escapes are placed at and
// around the edges of its 8, 16 and 32 byte steps and of the pieces it escapes at a time.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chat_types/escape_scan.hpp"
#include "chat_types/json_writer.hpp"

namespace vestigar::chat_types {
namespace {

// The escaped form of one byte, spelled out independently of the writer.
std::string escaped(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      if (c >= 0x20) return std::string(1, static_cast<char>(c));
      static constexpr char kHex[] = "0123456789abcdef";
      return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xf];
  }
}

std::string escaped_bytewise(std::string_view text) {
  std::string out;
  for (char c : text) out += escaped(static_cast<unsigned char>(c));
  return out;
}

std::string content(std::string_view text) {
  std::string out;
  append_json_string_content(out, text);
  return out;
}

TEST(JsonStringEscape, EscapesAtTheEdgesOfEveryScanStep) {
  struct Case {
    std::string_view name;
    std::string_view special;  // one byte
    std::string_view escaped;
  };
  const Case cases[] = {
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"line feed", "\n", "\\n"},
      {"tab", "\t", "\\t"},
      {"NUL", std::string_view("\0", 1), "\\u0000"},
      {"unit separator 0x1f", "\x1f", "\\u001f"},
      {"escape 0x1b", "\x1b", "\\u001b"},
  };
  for (const Case& c : cases) {
    for (std::size_t at : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 95}) {
      std::string text(96, 'a');
      text.replace(at, 1, c.special);
      std::string want(at, 'a');
      want += c.escaped;
      want.append(95 - at, 'a');
      EXPECT_EQ(content(text), want) << c.name << " at " << at;
    }
  }
}

TEST(JsonStringEscape, LeavesEverythingElseAsIs) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // Bytes next to the escaped ones and every byte at or above 0x80 (a signed compare would take
  // those for control bytes), each across the edges of a scan step.
  std::string high;
  for (int c = 0x80; c <= 0xff; ++c) high.push_back(static_cast<char>(c));
  const Case cases[] = {
      {"space, !, #, [, ], DEL, slash", std::string(30, ' ') + "!#[]\x7f/" + std::string(30, '/')},
      {"two-byte characters across every edge",
       [] {
         std::string s = "a";
         for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"three-byte characters across every edge",
       [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "\xe9\x85\x8d";
         return s;
       }()},
      {"four-byte characters across every edge",
       [] {
         std::string s = "ab";
         for (int i = 0; i < 25; ++i) s += "\xf0\x9f\x9a\x80";
         return s;
       }()},
      {"every byte from 0x80 to 0xff", high},
      {"empty", ""},
      {"shorter than one step", "abc/\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(content(c.text), c.text) << c.name;
}

TEST(JsonStringEscape, MixedTextMatchesTheBytewiseRules) {
  // Multi-byte characters right next to escapes, escapes back to back, and text long enough to be
  // escaped in several pieces, with escapes where one piece ends and the next begins.
  std::string mixed;
  for (int i = 0; i < 400; ++i) {
    mixed += "fn f() {\n\t\"é\\\"\x01";
    mixed += std::string(static_cast<std::size_t>(i % 37), 'x');
    mixed += "配\r\n\x7f🚀\"\"\\\\";
  }
  std::string around_pieces(70000, 'p');
  for (std::size_t at : {16383, 16384, 16385, 32767, 32768, 49151, 49152, 65535, 65536, 69999}) {
    around_pieces[at] = at % 2 == 0 ? '"' : '\x02';
  }
  for (const std::string& text : {mixed, around_pieces}) {
    EXPECT_EQ(content(text), escaped_bytewise(text));
  }
  // The worst case: every byte grows six times, over several pieces.
  const std::string controls(40000, '\x01');
  std::string want;
  for (std::size_t i = 0; i < controls.size(); ++i) want += "\\u0001";
  EXPECT_EQ(content(controls), want);
}

TEST(JsonStringEscape, AppendsAfterWhatTheBufferHolds) {
  std::string out = "{\"k\":";
  append_json_string(out, std::string(40, 'v') + "\n");
  EXPECT_EQ(out, "{\"k\":\"" + std::string(40, 'v') + "\\n\"");
}

// Both scanners against the byte-wise rule: every length up to a few steps, each special byte at
// every position, among neighbours that must not be taken for it.
TEST(JsonEscapeScan, FindsTheFirstByteToEscapeAtEveryPosition) {
  const unsigned char specials[] = {'"', '\\', 0x00, 0x0a, 0x1f};
  const unsigned char fillers[] = {' ', '!', '#', '[', ']', 0x7f, 0x80, 0x9f, 0xa0, 0xdc, 0xff};
  for (unsigned char filler : fillers) {
    for (std::size_t length = 0; length <= 70; ++length) {
      const std::string clean(length, static_cast<char>(filler));
      EXPECT_EQ(find_json_escape(clean.data(), clean.data() + length), clean.data() + length);
      EXPECT_EQ(find_json_escape_portable(clean.data(), clean.data() + length),
                clean.data() + length);
      for (unsigned char special : specials) {
        for (std::size_t at = 0; at < length; ++at) {
          std::string text = clean;
          text[at] = static_cast<char>(special);
          if (at + 3 < length) text[at + 3] = '"';  // a later hit must not win
          const char* want = text.data() + at;
          ASSERT_EQ(find_json_escape(text.data(), text.data() + length), want)
              << "filler " << int{filler} << " special " << int{special} << " at " << at << " of "
              << length;
          ASSERT_EQ(find_json_escape_portable(text.data(), text.data() + length), want)
              << "filler " << int{filler} << " special " << int{special} << " at " << at << " of "
              << length;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vestigar::chat_types
