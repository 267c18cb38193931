#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.hpp"

namespace vestigar::pipeline {

// The text of each user message cut to `limit` lines; nothing else changes. A user message in
// parts form becomes plain text when it holds text parts only; otherwise its text parts become one
// text part, at the place of the first, and its other parts (images, audio, files) keep their
// places. Other messages are returned unchanged.
std::vector<chat_types::ChatMessage> compress_messages(
    std::vector<chat_types::ChatMessage> messages, std::uint64_t limit);

// The text unchanged when it has at most `limit` lines, else the notice and the first lines.
std::string truncate_output(std::string_view text, std::uint64_t limit);

}  // namespace vestigar::pipeline
