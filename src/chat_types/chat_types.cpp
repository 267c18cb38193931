/*
 * Converts chat records to plain text, decoding JSON escapes only when a caller needs the text
 * itself. Message content gathers its text through the string type, which tests which form it
 * holds and either hands out its bytes or decodes them into a caller's buffer.
 */
#include "chat_types/chat_types.hpp"

#include <utility>

#include "chat_types/written_escapes.hpp"

namespace vestigar::chat_types {

std::string_view to_string(Role role) noexcept {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
    case Role::Developer:
      return "developer";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "user";
}

JsonString JsonString::from_escaped(std::string escaped, std::size_t size) noexcept {
  JsonString out(std::move(escaped));
  // Setting the size is what marks the bytes as escaped; for the three bytes `a\n` it is 2.
  out.size_ = size;
  return out;
}

std::string JsonString::str() const {
  if (!escaped()) return bytes_;
  std::string text;
  append_decoded(text, bytes_);
  return text;
}

std::string_view JsonString::view(std::string& scratch) const {
  if (!escaped()) return bytes_;
  // Decoding appends, so text left from an earlier call must go first.
  scratch.clear();
  append_decoded(scratch, bytes_);
  return scratch;
}

void JsonString::append_to(std::string& out) const {
  if (escaped()) {
    append_decoded(out, bytes_);
  } else {
    out += bytes_;
  }
}

bool JsonString::operator==(const JsonString& other) const {
  // One text has one written form, so two texts held alike compare by their bytes.
  if (escaped() == other.escaped()) return bytes_ == other.bytes_;
  // Mixed forms: comparing sizes first spares decoding when the lengths differ.
  return size() == other.size() && str() == other.str();
}

ContentPart ContentPart::make_text(JsonString text) {
  ContentPart part;
  part.kind = Kind::Text;
  part.text = std::move(text);
  return part;
}

ContentPart ContentPart::make_image(ImageUrl image) {
  ContentPart part;
  part.kind = Kind::ImageUrl;
  part.image_url = std::move(image);
  return part;
}

std::string MessageContent::text() const {
  if (const auto* text = std::get_if<JsonString>(&value_)) return text->str();
  if (!is_parts()) return {};
  std::string out;
  bool first = true;
  for (const ContentPart& part : parts()) {
    if (part.kind != ContentPart::Kind::Text) continue;
    // A flag, not `out.empty()`, so an empty first part still counts: "" and "a" give "\na".
    if (!first) out.push_back('\n');
    part.text.append_to(out);
    first = false;
  }
  return out;
}

bool MessageContent::contains(std::string_view pattern) const {
  if (const auto* text = std::get_if<JsonString>(&value_); text != nullptr && !text->escaped()) {
    return text->held().find(pattern) != std::string_view::npos;
  }
  return text().find(pattern) != std::string::npos;
}

bool MessageContent::empty() const noexcept {
  // Looks at the form, not the text: a list holding one empty text part is not empty.
  if (const auto* text = std::get_if<JsonString>(&value_)) return text->empty();
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&value_)) return parts->empty();
  return true;
}

}  // namespace vestigar::chat_types
