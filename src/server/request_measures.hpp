#pragma once

// Small measures shared by the forwarding log records.

#include <chrono>
#include <cstdint>
#include <vector>

#include "chat_types/chat_types.hpp"

namespace vestigar::server {

using Clock = std::chrono::steady_clock;

// Seconds since `start` as a 32-bit float, as the log records print them.
inline float seconds_since(Clock::time_point start) {
  return std::chrono::duration<float>(Clock::now() - start).count();
}

// The estimated body size: the byte length of every message's text, added up.
// Counted without copying: text parts add their length and one joining newline after the first.
inline std::uint64_t message_text_bytes(const std::vector<chat_types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const chat_types::ChatMessage& message : messages) {
    const chat_types::MessageContent& content = message.content;
    if (content.is_text()) {
      total += content.as_text().size();
    } else if (content.is_parts()) {
      bool first = true;
      for (const chat_types::ContentPart& part : content.parts()) {
        if (part.kind != chat_types::ContentPart::Kind::Text) continue;
        total += part.text.size() + (first ? 0 : 1);
        first = false;
      }
    }
  }
  return total;
}

}  // namespace vestigar::server
