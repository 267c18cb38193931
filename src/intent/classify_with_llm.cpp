#include "intent/classify_with_llm.hpp"

#include <algorithm>
#include <string>

#include "intent/parse_classification.hpp"

namespace vestigar::intent {

const std::string_view INTENT_CLASSIFIER_PROMPT =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

const std::string_view kClassifierSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

boost::asio::awaitable<error::Result<IntentClassification>> classify_with_llm(
    const std::vector<chat_types::ChatMessage>& messages, const llm::LlmClient& client) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
    return message.role == chat_types::Role::User;
  });
  if (last_user == messages.rend() || last_user->content.empty()) {
    IntentClassification none;
    none.intent = Intent::Unknown;
    none.confidence = 0.0f;
    none.reasoning = "No user message found";
    co_return none;
  }

  constexpr std::string_view kRequestHeading = "\n\nUser request:\n";
  const chat_types::MessageContent& content = last_user->content;
  std::string prompt;
  if (content.is_text()) {
    // Appended as is: joining would copy a large message once more.
    prompt.reserve(INTENT_CLASSIFIER_PROMPT.size() + kRequestHeading.size() +
                   content.as_text().size());
    prompt.append(INTENT_CLASSIFIER_PROMPT).append(kRequestHeading);
    content.as_text().append_to(prompt);
  } else {
    prompt.append(INTENT_CLASSIFIER_PROMPT).append(kRequestHeading).append(content.text());
  }

  std::vector<chat_types::ChatMessage> request(1);
  request.front().role = chat_types::Role::User;
  request.front().content = chat_types::MessageContent(std::move(prompt));

  auto response =
      co_await client.complete(std::move(request), std::string(kClassifierSystemPrompt));
  if (!response) co_return std::unexpected(std::move(response.error()));

  std::string answer;
  if (!response->choices.empty()) answer = response->choices.front().message.content.text();
  co_return parse_classification(answer);
}

}  // namespace vestigar::intent
