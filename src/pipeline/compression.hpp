#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.hpp"

namespace vestigar::pipeline {

// User messages become plain text cut to `limit` lines; other messages are copied unchanged.
std::vector<chat_types::ChatMessage> compress_messages(
    const std::vector<chat_types::ChatMessage>& messages, std::uint64_t limit);

// The text unchanged when it has at most `limit` lines, else the notice and the first lines.
std::string truncate_output(std::string_view text, std::uint64_t limit);

}  // namespace vestigar::pipeline
