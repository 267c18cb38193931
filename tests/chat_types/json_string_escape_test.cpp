// Escaping of JSON string text: the writer copies many bytes a step, so escapes and multi-byte
// characters are placed at and around the edges of its 8, 16, 32 and 64 byte steps and of the room
// it sets aside, with every kernel this processor runs.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chat_types/escape_copy.hpp"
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

class JsonStringEscape : public testing::TestWithParam<EscapeWidth> {
 protected:
  EscapeCopy copy() const { return escape_copy_of(GetParam()); }
  std::string content(std::string_view text) const {
    std::string out;
    append_escaped(out, text, copy(), Quotes::No);
    return out;
  }
};

std::string width_name(const testing::TestParamInfo<EscapeWidth>& info) {
  switch (info.param) {
    case EscapeWidth::Baseline:
      return "Baseline";
    case EscapeWidth::Avx2:
      return "Avx2";
    case EscapeWidth::Avx512:
      return "Avx512";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EveryKernelHere, JsonStringEscape,
                         testing::ValuesIn(supported_escape_widths()), width_name);

TEST_P(JsonStringEscape, EscapesAtTheEdgesOfEveryScanStep) {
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
    for (std::size_t at :
         {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 127, 128, 129, 191, 199}) {
      std::string text(200, 'a');
      text.replace(at, 1, c.special);
      std::string want(at, 'a');
      want += c.escaped;
      want.append(199 - at, 'a');
      EXPECT_EQ(content(text), want) << c.name << " at " << at;
    }
  }
}

TEST_P(JsonStringEscape, LeavesEverythingElseAsIs) {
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
         for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"three-byte characters across every edge",
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xe9\x85\x8d";
         return s;
       }()},
      {"four-byte characters across every edge",
       [] {
         std::string s = "ab";
         for (int i = 0; i < 50; ++i) s += "\xf0\x9f\x9a\x80";
         return s;
       }()},
      {"every byte from 0x80 to 0xff", high},
      {"empty", ""},
      {"shorter than one step", "abc/\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(content(c.text), c.text) << c.name;
}

TEST_P(JsonStringEscape, MixedTextMatchesTheBytewiseRules) {
  // Multi-byte characters right next to escapes, escapes back to back, and long text with escapes
  // far apart.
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

TEST_P(JsonStringEscape, AppendsAfterWhatTheBufferHolds) {
  std::string out = "{\"k\":";
  append_escaped(out, std::string(40, 'v') + "\n", copy(), Quotes::Yes);
  EXPECT_EQ(out, "{\"k\":\"" + std::string(40, 'v') + "\\n\"");
  std::string empty = "x";
  append_escaped(empty, "", copy(), Quotes::Yes);
  EXPECT_EQ(empty, "x\"\"");
}

TEST_P(JsonStringEscape, CharactersAndEscapesAtEveryAlignment) {
  // Each prefix length moves the same mix across the step edges by one byte.
  const std::string mix = "\xc3\xa9\"\xe9\x85\x8d\n\xf0\x9f\x9a\x80\\\x01\xc3\xa9";
  for (std::size_t prefix = 0; prefix <= 130; ++prefix) {
    const std::string text = std::string(prefix, 'a') + mix + std::string(prefix % 7, 'z') + mix;
    ASSERT_EQ(content(text), escaped_bytewise(text)) << "prefix " << prefix;
  }
}

TEST_P(JsonStringEscape, GrowsWhenTheRoomRunsOut) {
  // The text starts with every amount of room left in the buffer, and escapes make it longer than
  // the room set aside for it, so the copy stops and grows again, several times for the controls.
  std::string dense;
  for (int i = 0; i < 40; ++i)
    dense +=
        "\"\x01"
        "ab\n";
  const std::string controls(3000, '\x1f');
  for (const std::string& text : {dense, controls}) {
    for (std::size_t room = 0; room <= 2 * kEscapeStepRoom + 8; ++room) {
      std::string out;
      out.reserve(4 * kEscapeStepRoom);
      out.assign(out.capacity() - room, '.');
      const std::string before = out;
      append_escaped(out, text, copy(), Quotes::Yes);
      ASSERT_EQ(out, before + "\"" + escaped_bytewise(text) + "\"") << "room " << room;
    }
  }
}

// The writer's entry point takes short texts with nothing to escape in one step and the rest
// through the escaping copy: at and around that length, with a byte to escape anywhere in the
// text or none, and with multi-byte characters, both give what the rules give.
TEST(AppendJsonString, ShortAndLongTextsMatchTheBytewiseRules) {
  const std::string_view specials[] = {"\"", "\n", std::string_view("\0", 1), "\\", "\x7f"};
  for (std::size_t length = 0; length <= 80; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      // at == length: nothing to escape
      for (const std::string_view special : specials) {
        std::string text(length, 'a');
        if (length > 1) text.replace(length / 2 - 1, 2, "\xc3\xa9");
        if (at < length) text.replace(at, 1, special);
        std::string out = "[";
        append_json_string(out, text);
        ASSERT_EQ(out, "[\"" + escaped_bytewise(text) + "\"")
            << "length " << length << " at " << at;
        if (at == length) break;
      }
    }
  }
}

// A kernel takes a step only with the room for one, writes nothing past the end of its room, and
// goes on where it stopped.
TEST_P(JsonStringEscape, KernelStaysInsideItsRoom) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += std::string(static_cast<std::size_t>(i), 'c') + "\x02\"";
  const std::string want = escaped_bytewise(text);
  for (std::size_t room : {std::size_t{0}, kEscapeStepRoom - 1, kEscapeStepRoom,
                           kEscapeStepRoom + 1, kEscapeStepRoom + 100, 2 * kEscapeStepRoom}) {
    std::string written;
    const char* in = text.data();
    const char* const in_end = in + text.size();
    for (int round = 0; in != in_end; ++round) {
      ASSERT_LT(round, 1000) << "no progress with room " << room;
      constexpr char kGuard = '#';
      std::string buffer(room + 64, kGuard);
      char* out = buffer.data();
      const char* const out_end = buffer.data() + room;
      copy()(in, in_end, out, out_end);
      ASSERT_LE(out, out_end);
      EXPECT_EQ(buffer.substr(room), std::string(64, kGuard)) << "room " << room;
      if (in != in_end) {
        EXPECT_LT(out_end - out, static_cast<std::ptrdiff_t>(kEscapeStepRoom));
      }
      written.append(buffer.data(), out);
      if (room < kEscapeStepRoom) break;
    }
    if (room < kEscapeStepRoom) {
      EXPECT_TRUE(written.empty()) << "room " << room;
    } else {
      EXPECT_EQ(written, want) << "room " << room;
    }
  }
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
