#pragma once

// A small compact JSON writer with this system's output rules: no white space, raw UTF-8, only
// `"`, `\` and control characters escaped (`\b \t \n \f \r`, others as lower-case `\u00xx`), `/`
// unescaped, 32-bit floats in their shortest round-trip text, non-finite floats as null.
// Callers write keys in the order they want them; the system's own documents use byte order.
// Strings must be valid UTF-8: every text that reaches it came through the validating JSON reader,
// the YAML reader (which rejects invalid UTF-8) or the system's own literals.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vestigar::chat_types {

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;
// Appends `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);
// Appends `text` escaped as inside a JSON string literal, without the quotes. Only ASCII bytes
// are escaped, so a text may be given in pieces cut anywhere.
void append_json_string_content(std::string& out, std::string_view text);
// Appends a 32-bit float: shortest text that reads back to the same float; null when not finite.
void append_json_float(std::string& out, float value);
// Appends a double the same way (generic JSON values).
void append_json_double(std::string& out, double value);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& uint(std::uint64_t value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& number(float value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Appends an already-serialised JSON value as is.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void separate();

  std::string out_;
  // Whether the current container already holds a member (a comma comes before the next one).
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace vestigar::chat_types
