#pragma once

// The fixed answer of local routes, whole or as an event stream, and the input-size estimate
// counted for local answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.hpp"

namespace vestigar::server {

// Per message, the text's byte length divided by 4, rounded down on its own.
std::uint64_t input_estimate(const std::vector<chat_types::ChatMessage>& messages);

// The whole fixed answer: one assistant message, usage 8 completion tokens and `estimate` prompt
// tokens; keys in ascending byte order.
std::string fixed_local_answer(std::string_view model, std::uint64_t estimate);

// The same answer as server-sent events: a role chunk, a content chunk, a finish chunk carrying
// the usage, then "data: [DONE]".
std::string fixed_local_event_stream(std::string_view model, std::uint64_t estimate);

}  // namespace vestigar::server
