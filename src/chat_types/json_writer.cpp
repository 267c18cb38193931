#include "chat_types/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "chat_types/escape_scan.hpp"

namespace vestigar::chat_types {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_string_content(out, text);
  out.push_back('"');
}

namespace {

// Writes the escape of `c` (a byte that needs one) at `out`; returns the end of what it wrote.
char* write_escape(char* out, unsigned char c) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"':
    case '\\':
      out[1] = static_cast<char>(c);
      return out + 2;
    case '\b':
      out[1] = 'b';
      return out + 2;
    case '\t':
      out[1] = 't';
      return out + 2;
    case '\n':
      out[1] = 'n';
      return out + 2;
    case '\f':
      out[1] = 'f';
      return out + 2;
    case '\r':
      out[1] = 'r';
      return out + 2;
    default:
      std::memcpy(out + 1, "u00", 3);
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xf];
      return out + 6;
  }
}

// The longest escape, `\u00xx`, is six bytes for one.
constexpr std::size_t kMaxEscapeGrowth = 6;
// Text is escaped in pieces of at most this many bytes, so that the room set aside for the worst
// case stays small however long the text is.
constexpr std::size_t kPieceBytes = 16 * 1024;

}  // namespace

// Clean runs between escapes are found many bytes a step and copied whole, straight into room set
// aside in `out` for the worst case of the piece; the string is then cut to what was written.
void append_json_string_content(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const text_end = p + text.size();
  while (p != text_end) {
    const std::size_t piece =
        std::min<std::size_t>(static_cast<std::size_t>(text_end - p), kPieceBytes);
    const char* const piece_end = p + piece;
    const std::size_t old_size = out.size();
    out.resize_and_overwrite(old_size + piece * kMaxEscapeGrowth, [&](char* buffer, std::size_t) {
      char* w = buffer + old_size;
      for (;;) {
        const char* clean_end = find_json_escape(p, piece_end);
        std::memcpy(w, p, static_cast<std::size_t>(clean_end - p));
        w += clean_end - p;
        if (clean_end == piece_end) break;
        w = write_escape(w, static_cast<unsigned char>(*clean_end));
        p = clean_end + 1;
      }
      p = piece_end;
      return static_cast<std::size_t>(w - buffer);
    });
  }
}

namespace {

template <typename F>
void append_shortest(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 64 bytes always hold the shortest form
  out.append(buf, end);
}

}  // namespace

void append_json_float(std::string& out, float value) { append_shortest(out, value); }
void append_json_double(std::string& out, double value) { append_shortest(out, value); }

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  append_json_string(out_, value);
  return *this;
}

JsonWriter& JsonWriter::uint(std::uint64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::number(float value) {
  separate();
  append_json_float(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  separate();
  append_json_double(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace vestigar::chat_types
