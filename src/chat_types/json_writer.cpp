/*
 * Builds compact JSON by appending to a string. In JsonWriter each key or value first passes
 * through separate(), which decides on a comma from one flag per open container and a flag for a
 * key still waiting for its value. Strings take a one-step copy when short and clean, otherwise
 * the block-wise escaping kernel; numbers go through std::to_chars, with recent floats remembered
 * per thread. Nesting is not checked, so begin, key, value and end calls must come in an order
 * that is valid JSON.
 */
#include "chat_types/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "chat_types/escape_copy.hpp"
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
    // 0xc0 and 0xc1 could only start overlong forms and bytes above 0xf4 would pass U+10FFFF, so
    // they fall to the last branch along with stray continuation bytes.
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
    // The sequence needs extra + 1 bytes: 0xe2 0x82 at the end of the text has 2 left with extra =
    // 2 and is rejected before p[2] is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The lead byte alone does not settle these: 0xe0 0x80 0x80 decodes to 0, 0xed 0xa0 0x80 to
    // the surrogate 0xd800, and 0xf4 0x90 0x80 0x80 to 0x110000.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  // Short texts with nothing to escape (names, ids, modes) go in one step: setting up the escaping
  // copy costs more than they do.
  constexpr std::size_t kShort = 64;
  const char* const end = text.data() + text.size();
  if (text.size() <= kShort && find_json_escape(text.data(), end) == end) {
    const std::size_t size = out.size();
    out.resize_and_overwrite(size + text.size() + 2, [&](char* buffer, std::size_t) {
      char* w = buffer + size;
      *w++ = '"';
      std::memcpy(w, text.data(), text.size());
      w += text.size();
      *w++ = '"';
      return static_cast<std::size_t>(w - buffer);
    });
    return;
  }
  static const EscapeCopy copy = best_escape_copy();
  append_escaped(out, text, copy, Quotes::Yes);
}

void append_json_string_content(std::string& out, std::string_view text) {
  static const EscapeCopy copy = best_escape_copy();
  append_escaped(out, text, copy, Quotes::No);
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

void append_json_float(std::string& out, float value) {
  // Requests repeat a few values (temperature, top_p, a classifier's settings): the shortest form
  // of the last ones this thread wrote is kept by their bits, as finding it costs hundreds of
  // instructions.
  struct Written {
    std::uint32_t bits = 0;
    std::uint8_t size = 0;  // 0: nothing kept
    char text[23] = {};
  };
  thread_local std::array<Written, 4> kept;
  thread_local std::size_t next = 0;
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (const Written& written : kept) {
    // Comparing bits rather than values keeps 0.0 and -0.0 apart and lets a NaN match itself,
    // whose kept text is "null".
    if (written.size != 0 && written.bits == bits) {
      out.append(written.text, written.size);
      return;
    }
  }
  const std::size_t start = out.size();
  append_shortest(out, value);
  const std::size_t size = out.size() - start;
  if (size < sizeof(Written::text)) {
    // Slots are replaced in turn, and only a miss advances `next`, so a hit does not protect its
    // slot from being overwritten.
    Written& slot = kept[next++ % kept.size()];
    slot.bits = bits;
    slot.size = static_cast<std::uint8_t>(size);
    std::memcpy(slot.text, out.data() + start, size);
  }
}
void append_json_double(std::string& out, double value) { append_shortest(out, value); }

// In {"a":1,"b":2} the key "a" finds the flag false and sets it, the value 1 only clears
// after_key_, and the key "b" then finds the flag true and writes the comma. A top-level value has
// no flag and gets no comma.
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

// Needs a matching begin, as popping an empty vector is undefined. The parent's flag was already
// set when this container began, so the next sibling gets its comma.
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
  // The longest values take 20 characters: 20 digits unsigned, or a sign and 19 digits signed.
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

// Kept apart from the double overload because widening shows: 0.1f is written as 0.1, but as a
// double it would be 0.10000000149011612.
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

// The text is not checked, and it must be exactly one value, since it gets only one separator.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace vestigar::chat_types
