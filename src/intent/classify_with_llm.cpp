/*
 * Asks a language model which intent the latest user message has. The fixed instructions and that
 * message are joined into one prompt, kept in JSON-escaped form throughout, and sent as a single
 * user message beside a short system prompt. The text of the first choice then goes to
 * parse_classification, whose result is the result here.
 */
#include "intent/classify_with_llm.hpp"

#include <algorithm>
#include <string>

#include "chat_types/json_writer.hpp"
#include "intent/parse_classification.hpp"

namespace vestigar::intent {

// The category names are spellings that parse_intent knows; it maps a name it does not know to
// Unknown.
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

// Both references are used after the coroutine has been created, so the client as well as the
// messages must live until it finishes.
boost::asio::awaitable<error::Result<IntentClassification>> classify_with_llm(
    const std::vector<chat_types::ChatMessage>& messages, const llm::LlmClient& client) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
    return message.role == chat_types::Role::User;
  });
  // A missing or empty user message is a normal result with confidence 0, not an error, and costs
  // no model call.
  if (last_user == messages.rend() || last_user->content.empty()) {
    IntentClassification none;
    none.intent = Intent::Unknown;
    none.confidence = 0.0f;
    none.reasoning = "No user message found";
    co_return none;
  }

  // The prompt goes out in its written (escaped) form, made once; the user's text is added in
  // that form too, taken as it was read when the reader kept it escaped. Writing the request then
  // copies the bytes instead of escaping the whole prompt for every request.
  constexpr std::string_view kRequestHeading = "\n\nUser request:\n";
  // Built on the first call that gets this far and shared by all later ones.
  static const std::string written_prompt = [&] {
    std::string written;
    chat_types::append_json_string_content(written, INTENT_CLASSIFIER_PROMPT);
    chat_types::append_json_string_content(written, kRequestHeading);
    return written;
  }();
  const chat_types::MessageContent& content = last_user->content;
  std::string prompt;
  // Counts unescaped bytes, unlike prompt.size(): the heading adds 16 here but more to the written
  // form, where its three newlines are escaped.
  std::size_t size = INTENT_CLASSIFIER_PROMPT.size() + kRequestHeading.size();
  // Text held in escaped form is appended untouched; escaping it again would double its
  // backslashes.
  if (content.is_text() && content.as_text().escaped()) {
    const chat_types::JsonString& text = content.as_text();
    prompt.reserve(written_prompt.size() + text.held().size());
    prompt.append(written_prompt).append(text.held());
    size += text.size();
  } else {
    // Declared outside the branch because text may point into it until the append below.
    std::string joined;
    std::string_view text;
    if (content.is_text()) {
      text = content.as_text().held();
    } else {
      joined = content.text();
      text = joined;
    }
    // The extra eighth leaves room for escapes: 100 spare bytes for an 800-byte text. More escapes
    // only make the string grow again.
    prompt.reserve(written_prompt.size() + text.size() + text.size() / 8);
    prompt.append(written_prompt);
    chat_types::append_json_string_content(prompt, text);
    size += text.size();
  }

  std::vector<chat_types::ChatMessage> request(1);
  request.front().role = chat_types::Role::User;
  request.front().content = chat_types::JsonString::from_escaped(std::move(prompt), size);

  auto response =
      co_await client.complete(std::move(request), std::string(kClassifierSystemPrompt));
  // A failed call is handed on unchanged; no fallback classification is made here.
  if (!response) co_return std::unexpected(std::move(response.error()));

  // Without any choice the answer stays empty and is still parsed, so parse_classification decides
  // what that means.
  std::string answer;
  if (!response->choices.empty()) answer = response->choices.front().message.content.text();
  co_return parse_classification(answer);
}

}  // namespace vestigar::intent
