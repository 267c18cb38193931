// Recognising the writer's escaped form in a string as it came: runs of backslashes are told
// apart 64 bytes at a time, so escapes are placed across the edges of those blocks, under every
// kernel this processor runs.

#include "chat_types/written_escapes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat_types/chat_types.hpp"
#include "chat_types/json_writer.hpp"

namespace vestigar::chat_types {
namespace {

const char* width_name(EscapeWidth width) {
  return width == EscapeWidth::Avx512 ? "AVX-512"
         : width == EscapeWidth::Avx2 ? "AVX2"
                                      : "baseline";
}

// Each case under each kernel this processor runs.
template <typename Case, std::size_t N>
std::vector<std::pair<Case, EscapeWidth>> every_width(const Case (&cases)[N]) {
  std::vector<std::pair<Case, EscapeWidth>> out;
  for (const EscapeWidth width : supported_escape_widths()) {
    for (const Case& c : cases) out.emplace_back(c, width);
  }
  return out;
}

TEST(WrittenEscapes, TakesExactlyTheWritersEscapes) {
  struct Case {
    const char* name;
    std::string_view inner;  // between the quotes
    bool written;
    std::string_view text;  // when written
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"no escapes, non-ASCII raw, slash raw", "a/b é 🚀", true, "a/b é 🚀"},
      {"two-byte escapes", R"(\"\\\b\f\n\r\t)", true, "\"\\\b\f\n\r\t"},
      {"control bytes without a short form", R"(\u0000\u001f\u000b)", true,
       std::string_view("\0\x1f\x0b", 3)},
      {"escaped backslash before a u", R"(\\u0041)", true, R"(\u0041)"},
      {"runs of backslashes", R"(\\\\\\\n)", true, "\\\\\\\n"},
      {"escaped slash", R"(a\/b)", false, ""},
      {"a printable byte as \\u", R"(\u0041)", false, ""},
      {"a control byte that has a short form, as \\u", R"(\u000a)", false, ""},
      {"upper-case hex", R"(\u001F)", false, ""},
      {"DEL escaped", R"(\u007f)", false, ""},
      {"non-ASCII escaped", R"(\u00e9)", false, ""},
      {"surrogate pair", R"(\ud83d\ude00)", false, ""},
      {"short \\u", R"(\u00)", false, ""},
      {"a backslash at the end", "ab\\", false, ""},
  };
  for (const auto& [c, width] : every_width(cases)) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(width_name(width));
    // The bytes as they came are appended, or nothing.
    std::string copied = "before";
    std::size_t size = 0;
    ASSERT_EQ(append_written_form(copied, c.inner, size, width), c.written);
    EXPECT_EQ(copied, c.written ? "before" + std::string(c.inner) : "before");
    if (!c.written) continue;
    EXPECT_EQ(size, c.text.size());
    std::string text = "kept:";
    append_decoded(text, c.inner);
    EXPECT_EQ(text, "kept:" + std::string(c.text));
  }
}

// Each piece is placed at every offset around the block edges, after clean text, in the form the
// writer gives it (taken) and in another valid form (refused).
TEST(WrittenEscapes, FindsEscapesAcrossBlockEdges) {
  struct Piece {
    std::string_view text;
    std::string_view other_form;
  };
  const Piece pieces[] = {
      {"\n", "\\u000a"},      {"\"", "\\u0022"},          {"\\", "\\u005c"},
      {"\\\\\\", "\\/"},      {"\x01", "\\u0001\\u0041"}, {"\\\n\\", "\\u005c\\n\\\\"},
      {"\x1f\\x", "\\u001F"},
  };
  for (const auto& [piece, width] : every_width(pieces)) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      SCOPED_TRACE(::testing::Message() << "piece " << testing::PrintToString(piece.text) << " at "
                                        << offset << ", " << width_name(width));
      const std::string text = std::string(offset, 'a') + std::string(piece.text) + "tail";
      std::string written;
      append_json_string_content(written, text);
      std::size_t size = 0;
      std::string copied(offset % 7, '>');
      ASSERT_TRUE(append_written_form(copied, written, size, width));
      EXPECT_EQ(size, text.size());
      EXPECT_EQ(copied, std::string(offset % 7, '>') + written);
      std::string decoded;
      append_decoded(decoded, written);
      EXPECT_EQ(decoded, text);
      const std::string other = std::string(offset, 'a') + std::string(piece.other_form) + "tail";
      copied = "kept";
      EXPECT_FALSE(append_written_form(copied, other, size, width));
      EXPECT_EQ(copied, "kept");
    }
  }
}

// The end of the bytes at every length, the last block short or whole: an escape that ends
// there is taken, a backslash that escapes nothing is not.
TEST(WrittenEscapes, ChecksTheLastBlockAtEveryLength) {
  for (const EscapeWidth width : supported_escape_widths()) {
    for (std::size_t length = 2; length < 200; ++length) {
      SCOPED_TRACE(::testing::Message() << length << " bytes, " << width_name(width));
      // Escapes spread over the text carry across block edges.
      std::string written;
      std::size_t text_size = 0;
      while (written.size() < length - 2) {
        written += written.size() % 29 == 27 && written.size() + 4 <= length ? "\\t" : "a";
        ++text_size;
      }
      std::size_t size = 0;
      for (const std::string_view end : {"\\n", "\\\\", "\\\"", "\\t"}) {
        std::string copied = ">";
        ASSERT_TRUE(append_written_form(copied, written + std::string(end), size, width)) << end;
        EXPECT_EQ(copied, ">" + written + std::string(end));
        EXPECT_EQ(size, text_size + 1);
      }
      std::string copied = ">";
      EXPECT_FALSE(append_written_form(copied, written + "a\\", size, width));
      EXPECT_FALSE(append_written_form(copied, written + "\\/", size, width));
      EXPECT_FALSE(append_written_form(copied, written + "\\\\\\", size, width));
      EXPECT_EQ(copied, ">");
    }
  }
}

// A text held in its escaped form behaves as its decoded text.
TEST(WrittenEscapes, HeldTextComparesAndReadsAsItsText) {
  const std::string_view inner = R"(line\n\"q\"\u0001)";
  const std::string text = "line\n\"q\"\x01";
  std::string bytes;
  std::size_t size = 0;
  ASSERT_TRUE(append_written_form(bytes, inner, size));
  ASSERT_EQ(bytes, inner);
  const JsonString held = JsonString::from_escaped(std::move(bytes), size);
  EXPECT_TRUE(held.escaped());
  EXPECT_EQ(held.size(), text.size());
  EXPECT_EQ(held.str(), text);
  EXPECT_EQ(held, JsonString(text));
  EXPECT_EQ(JsonString(text), held);
  EXPECT_NE(held, JsonString("line\n\"q\"\x02"));
  std::string scratch;
  EXPECT_EQ(held.view(scratch), text);
  std::string out = ">";
  held.append_to(out);
  EXPECT_EQ(out, ">" + text);
}

}  // namespace
}  // namespace vestigar::chat_types
