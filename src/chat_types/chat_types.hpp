#pragma once

// OpenAI-format chat records: the client's request (also what is forwarded and what is sent to
// the local endpoint) and the local endpoint's whole answer. Plain value types; optional fields
// that are absent are never written. Members of the client's objects that no record names are
// kept in each record's `extra` and written back after the named fields, so that nothing the
// client sent is lost on the way to the upstream.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vestigar::chat_types {

enum class Role : std::uint8_t { System, User, Assistant, Tool, Developer };
// "system", "user", "assistant", "tool", "developer"
std::string_view to_string(Role role) noexcept;

// The text of a JSON string. A long text read from a document may be held in the escaped form it
// came in, when that form is exactly what this system's writer gives for it (`"`, `\\` and the
// control bytes escaped, `\b \t \n \f \r` short, the others as lower-case `\u00xx`): it is then
// written back as is and decoded only when somebody asks for the text. Compares by the text.
class JsonString {
 public:
  JsonString() = default;
  JsonString(std::string text) noexcept : bytes_(std::move(text)) {}  // NOLINT: implicit on purpose
  JsonString(std::string_view text) : bytes_(text) {}                 // NOLINT
  JsonString(const char* text) : bytes_(text) {}                      // NOLINT

  // `escaped`: the bytes between a JSON string's quotes, with at least one escape and every
  // escape in the writer's form; `size`: the length of the text they stand for.
  static JsonString from_escaped(std::string escaped, std::size_t size) noexcept;

  // The text (decoded when held escaped: a new string each call).
  std::string str() const;
  // The text as a view of the bytes held, or of `scratch` when it has to be decoded into it.
  std::string_view view(std::string& scratch) const;
  // Appends the text to `out`.
  void append_to(std::string& out) const;
  std::size_t size() const noexcept { return escaped() ? size_ : bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  // Whether the bytes held are the escaped form; else they are the text.
  bool escaped() const noexcept { return size_ != kPlain; }
  std::string_view held() const noexcept { return bytes_; }

  bool operator==(const JsonString& other) const;

 private:
  static constexpr std::size_t kPlain = static_cast<std::size_t>(-1);

  std::string bytes_;
  std::size_t size_ = kPlain;
};

// A member of a client's object that no record names: the key as decoded text, the value as
// compact JSON text (no white space, numbers exactly as sent, strings escaped by this system's
// writer), written back as is.
struct JsonMember {
  std::string key;
  std::string value;
  bool operator==(const JsonMember&) const = default;
};

// The unnamed members of one object in the order they came. A key that came more than once keeps
// the place of its first occurrence and the value of its last, as JavaScript's JSON.parse does.
using ExtraMembers = std::vector<JsonMember>;

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  ExtraMembers extra{};
  bool operator==(const ImageUrl&) const = default;
};

// One element of a content list, selected by `kind`: a text part, an image part, or a part of
// another type (audio, file, ...), which is kept whole in `type` and `extra` and has no text.
struct ContentPart {
  enum class Kind : std::uint8_t { Text, ImageUrl, Other };
  Kind kind = Kind::Text;
  JsonString text;     // Kind::Text
  ImageUrl image_url;  // Kind::ImageUrl
  std::string type{};  // Kind::Other: the part's `type`
  ExtraMembers extra{};

  static ContentPart make_text(JsonString text);
  static ContentPart make_image(ImageUrl image);
  bool operator==(const ContentPart&) const = default;
};

// Plain text, or a list of parts; written back in the form it has. An assistant message may also
// have null content or none at all (a message that only calls tools), also kept as it came.
class MessageContent {
 public:
  enum class Missing : std::uint8_t { Null, Absent };

  MessageContent() = default;                                                   // the empty text
  MessageContent(std::string text) : value_(JsonString(std::move(text))) {}     // NOLINT: implicit
  MessageContent(JsonString text) : value_(std::move(text)) {}                  // NOLINT
  MessageContent(const char* text) : value_(JsonString(text)) {}                // NOLINT
  MessageContent(std::vector<ContentPart> parts) : value_(std::move(parts)) {}  // NOLINT
  explicit MessageContent(Missing missing) : value_(missing) {}

  bool is_text() const noexcept { return std::holds_alternative<JsonString>(value_); }
  bool is_parts() const noexcept {
    return std::holds_alternative<std::vector<ContentPart>>(value_);
  }
  bool is_null() const noexcept { return is(Missing::Null); }
  bool is_absent() const noexcept { return is(Missing::Absent); }
  // Only valid for the matching form.
  const JsonString& as_text() const { return std::get<JsonString>(value_); }
  JsonString& as_text() { return std::get<JsonString>(value_); }
  const std::vector<ContentPart>& parts() const {
    return std::get<std::vector<ContentPart>>(value_);
  }
  std::vector<ContentPart>& parts() { return std::get<std::vector<ContentPart>>(value_); }

  // Plain text as is; for parts, the text parts joined with "\n" (other parts contribute
  // nothing); null and absent content are the empty text.
  std::string text() const;
  // Whether text() contains `pattern`, byte for byte.
  bool contains(std::string_view pattern) const;
  // A text of length zero, a part list with no parts, null or absent content.
  bool empty() const noexcept;

  bool operator==(const MessageContent&) const = default;

 private:
  bool is(Missing missing) const noexcept {
    const auto* held = std::get_if<Missing>(&value_);
    return held != nullptr && *held == missing;
  }

  std::variant<JsonString, std::vector<ContentPart>, Missing> value_;
};

struct ToolCallFunction {
  std::string name;
  JsonString arguments;  // a JSON document as text, never parsed
  ExtraMembers extra{};
  bool operator==(const ToolCallFunction&) const = default;
};

// `function` is there for calls of type "function"; calls of other types (custom tools) keep
// their own members in `extra`. So do tools and tool choices below.
struct ToolCall {
  std::string id;
  std::string type;
  std::optional<ToolCallFunction> function;
  ExtraMembers extra{};
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  ExtraMembers extra{};
  bool operator==(const ChatMessage&) const = default;
};

// Any JSON value, null included, held as its text in the form this system writes generic values
// in: compact, every object's keys in ascending byte order at every depth, integers as integers,
// other numbers in their shortest form with a fraction or an exponent, strings escaped by the
// writer. One value has one such text, so values compare by it; it is written as is.
class JsonValue {
 public:
  JsonValue() = default;  // null
  explicit JsonValue(const boost::json::value& value);
  // `text` must already be in that form (as the readers make it).
  static JsonValue from_written(std::string text);

  std::string_view text() const noexcept { return text_; }
  // The value, parsed from the text.
  boost::json::value parse() const;

  bool operator==(const JsonValue&) const = default;

 private:
  std::string text_ = "null";
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<JsonValue> parameters;
  ExtraMembers extra{};
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  std::optional<ToolFunction> function;
  ExtraMembers extra{};
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  ExtraMembers extra{};
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  std::optional<ToolChoiceFunction> function;
  ExtraMembers extra{};
  bool operator==(const ToolChoiceObject&) const = default;
};

// A string (a mode word) or an object naming a function, a custom tool or the allowed tools.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  std::optional<bool> include_usage;  // absent stays absent
  ExtraMembers extra{};
  bool operator==(const StreamOptions&) const = default;
};

// One stop sequence as a string, or a list of them; written back in the form it came.
using Stop = std::variant<std::string, std::vector<std::string>>;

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
  std::optional<Stop> stop;
  ExtraMembers extra{};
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
