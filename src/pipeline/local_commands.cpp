/*
 * Turns the wording of the latest user message into `ls` and `find` commands, which are only
 * planned here, not run. plan_local_commands first checks the configuration and the classified
 * intent, then searches the lowered text for keywords. An empty list results when a check fails or
 * no keyword fits.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "pipeline/pipeline.hpp"
#include "text/case_mapping.hpp"

namespace vestigar::pipeline {
namespace {

// The last user message lower-cased part by part, as the keyword classifier sees it.
std::string lowered_text(const chat_types::MessageContent& content) {
  if (!content.is_parts()) return text::to_lower(content.text());
  std::string out;
  std::string decoded;
  bool first = true;
  // The line feed between text parts keeps a keyword from matching across a part boundary. `first`
  // is tracked apart from `out` so that an empty first part still gets its separator: "" and "a"
  // give "\na". `decoded` is scratch space shared by the parts, so each view is used up before the
  // next.
  for (const chat_types::ContentPart& part : content.parts()) {
    if (part.kind != chat_types::ContentPart::Kind::Text) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += text::to_lower(part.text.view(decoded));
  }
  return out;
}

// Needles match as substrings, so "file" also finds "files". They must be lower-case, because the
// text is.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [text](std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
  });
}

}  // namespace

std::vector<LocalCommand> plan_local_commands(const intent::IntentClassification& classification,
                                              const std::vector<chat_types::ChatMessage>& messages,
                                              const config::ToolExecutionConfig& tool_execution) {
  std::vector<LocalCommand> commands;
  if (!tool_execution.enabled) return commands;
  // A NaN confidence fails the comparison and so never qualifies.
  const bool shell_like =
      classification.intent == intent::Intent::Shell ||
      (classification.intent == intent::Intent::SimpleCode && classification.confidence > 0.8f);
  if (!shell_like) return commands;

  auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
    return message.role == chat_types::Role::User;
  });
  if (last_user == messages.rend()) return commands;
  const std::string text = lowered_text(last_user->content);

  // "src" wins over "test" when both occur, and a listing word with neither plans nothing. The
  // count rule below is independent: "list src and count the files" plans `ls -la src` and then
  // `find . -type f`.
  if (contains_any(text, {"list", "show", "what's in"})) {
    if (contains_any(text, {"src"})) {
      commands.push_back({"ls", {"-la", "src"}});
    } else if (contains_any(text, {"test"})) {
      commands.push_back({"ls", {"-la", "tests"}});
    }
  }
  if (contains_any(text, {"count", "how many"}) && contains_any(text, {"file"})) {
    commands.push_back({"find", {".", "-type", "f"}});
  }
  return commands;
}

}  // namespace vestigar::pipeline
