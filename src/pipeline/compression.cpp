#include "pipeline/compression.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace vestigar::pipeline {
namespace {

// A final "\n" ends the last line rather than starting an empty one.
std::uint64_t count_lines(std::string_view text) {
  std::uint64_t lines = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    ++lines;
  }
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace

std::string truncate_output(std::string_view text, std::uint64_t limit) {
  const std::uint64_t lines = count_lines(text);
  if (lines <= limit) return std::string(text);

  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
  // Fewer than `lines` lines are kept, so each of them ends with "\n" in `text`.
  std::size_t start = 0;
  for (std::uint64_t kept = 0; kept < limit; ++kept) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += line;
    out += '\n';
    start = end + 1;
  }
  return out;
}

namespace {

void compress_content(chat_types::MessageContent& content, std::uint64_t limit) {
  using chat_types::ContentPart;
  // Plain text within the limit stays where it is: a large message is not copied for nothing.
  if (content.is_text()) {
    std::string scratch;  // filled only when the text is held escaped
    if (count_lines(content.as_text().view(scratch)) <= limit) return;
  }
  std::string text = truncate_output(content.text(), limit);
  const bool text_only =
      !content.is_parts() ||
      std::all_of(content.parts().begin(), content.parts().end(),
                  [](const ContentPart& part) { return part.kind == ContentPart::Kind::Text; });
  if (text_only) {
    content = chat_types::MessageContent(std::move(text));
    return;
  }
  std::vector<ContentPart>& parts = content.parts();
  // The first text part takes the whole text and keeps its own other members; later text parts
  // go, every other part stays where it is.
  bool placed = false;
  std::erase_if(parts, [&](ContentPart& part) {
    if (part.kind != ContentPart::Kind::Text) return false;
    if (placed) return true;
    part.text = std::move(text);
    placed = true;
    return false;
  });
}

}  // namespace

std::vector<chat_types::ChatMessage> compress_messages(
    std::vector<chat_types::ChatMessage> messages, std::uint64_t limit) {
  for (chat_types::ChatMessage& message : messages) {
    if (message.role == chat_types::Role::User) compress_content(message.content, limit);
  }
  return messages;
}

}  // namespace vestigar::pipeline
