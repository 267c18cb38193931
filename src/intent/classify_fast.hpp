#pragma once

#include <span>

#include "chat_types/chat_types.hpp"
#include "intent/intent.hpp"

namespace vestigar::intent {

// The keyword classifier: the latest user message against the fixed keyword table.
IntentClassification classify_fast(std::span<const chat_types::ChatMessage> messages);

}  // namespace vestigar::intent
