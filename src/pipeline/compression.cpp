#include "pipeline/compression.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace vestigar::pipeline {

std::string truncate_output(std::string_view text, std::uint64_t limit) {
  // A final "\n" ends the last line rather than starting an empty one.
  std::uint64_t lines = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    ++lines;
  }
  if (!text.empty() && text.back() != '\n') ++lines;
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

std::vector<chat_types::ChatMessage> compress_messages(
    const std::vector<chat_types::ChatMessage>& messages, std::uint64_t limit) {
  std::vector<chat_types::ChatMessage> out;
  out.reserve(messages.size());
  for (const chat_types::ChatMessage& message : messages) {
    if (message.role != chat_types::Role::User) {
      out.push_back(message);
      continue;
    }
    out.push_back(chat_types::ChatMessage{
        chat_types::Role::User,
        chat_types::MessageContent(truncate_output(message.content.text(), limit)), message.name,
        message.tool_call_id, message.tool_calls});
  }
  return out;
}

}  // namespace vestigar::pipeline
