#pragma once

// OpenAI-format chat records: the client's request (also what is forwarded and what is sent to
// the local endpoint) and the local endpoint's whole answer. Plain value types; optional fields
// that are absent are never written.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vestigar::chat_types {

enum class Role : std::uint8_t { System, User, Assistant, Tool };
std::string_view to_string(Role role) noexcept;  // "system", "user", "assistant", "tool"

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

// One element of a content list: a text part or an image part, selected by `kind`.
struct ContentPart {
  enum class Kind : std::uint8_t { Text, ImageUrl };
  Kind kind = Kind::Text;
  std::string text;    // Kind::Text
  ImageUrl image_url;  // Kind::ImageUrl

  static ContentPart make_text(std::string text);
  static ContentPart make_image(ImageUrl image);
  bool operator==(const ContentPart&) const = default;
};

// Plain text, or a list of parts; written back in the form it has.
class MessageContent {
 public:
  MessageContent() = default;                                    // the empty text
  MessageContent(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit on purpose
  MessageContent(std::vector<ContentPart> parts) : value_(std::move(parts)) {}  // NOLINT

  bool is_text() const noexcept { return std::holds_alternative<std::string>(value_); }
  // Only valid for the matching form.
  const std::string& as_text() const { return std::get<std::string>(value_); }
  const std::vector<ContentPart>& parts() const {
    return std::get<std::vector<ContentPart>>(value_);
  }
  std::vector<ContentPart>& parts() { return std::get<std::vector<ContentPart>>(value_); }

  // Plain text as is; for parts, the text parts joined with "\n" (images contribute nothing).
  std::string text() const;
  // Whether text() contains `pattern`, byte for byte.
  bool contains(std::string_view pattern) const;
  // A text of length zero, or a part list with no parts.
  bool empty() const noexcept;

  bool operator==(const MessageContent&) const = default;

 private:
  std::variant<std::string, std::vector<ContentPart>> value_;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // a JSON document as text, never parsed
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  // Any JSON value. Written with every object's keys in ascending byte order at every depth.
  boost::json::value parameters;
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

// A string (a mode word) or an object naming a function.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
};

// The local endpoint's whole answer; read only, never written.
struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
};

}  // namespace vestigar::chat_types
