#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.hpp"
#include "error/proxy_error.hpp"
#include "intent/intent.hpp"
#include "llm/llm_client.hpp"

namespace vestigar::intent {

extern const std::string_view INTENT_CLASSIFIER_PROMPT;
extern const std::string_view kClassifierSystemPrompt;

// Asks the local model to classify the latest user message. `messages` must outlive the call.
boost::asio::awaitable<error::Result<IntentClassification>> classify_with_llm(
    const std::vector<chat_types::ChatMessage>& messages, const llm::LlmClient& client);

}  // namespace vestigar::intent
