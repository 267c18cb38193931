#include "chat_types/chat_types.hpp"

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
  return "user";
}

ContentPart ContentPart::make_text(std::string text) {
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
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  if (!is_parts()) return {};
  std::string out;
  bool first = true;
  for (const ContentPart& part : parts()) {
    if (part.kind != ContentPart::Kind::Text) continue;
    if (!first) out.push_back('\n');
    out += part.text;
    first = false;
  }
  return out;
}

bool MessageContent::contains(std::string_view pattern) const {
  if (const auto* text = std::get_if<std::string>(&value_)) {
    return std::string_view(*text).find(pattern) != std::string_view::npos;
  }
  return text().find(pattern) != std::string::npos;
}

bool MessageContent::empty() const noexcept {
  if (const auto* text = std::get_if<std::string>(&value_)) return text->empty();
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&value_)) return parts->empty();
  return true;
}

}  // namespace vestigar::chat_types
