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
inline std::uint64_t message_text_bytes(const std::vector<chat_types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const chat_types::ChatMessage& message : messages) total += message.content.text().size();
  return total;
}

}  // namespace vestigar::server
