/*
 * Describes the chat records as tables of fields and gives untyped access to the structs behind
 * them, so that generic code can walk a record by node and field index. spec() gives a node's name
 * and rows, member() turns a row index into the address of the matching struct member,
 * place_child() makes the storage at such an address ready, and append_element() adds a record to
 * a list. The pointers are void*, so the node passed along is the only record of the real type and
 * must match the object. The remaining functions convert role names and floats and merge repeated
 * extra members.
 */
#include "chat_types/record_tables.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vestigar::chat_types::tables {
namespace {

// A row's position is the index that member() takes, so rows and the array there must change
// together: row 4 is max_tokens, and members[4] is &r.max_tokens.
constexpr Field kRequestFields[] = {
    {"model", Type::Str},
    {"messages", Type::List, false, Node::Messages},
    {"temperature", Type::F32, true},
    {"top_p", Type::F32, true},
    {"max_tokens", Type::U32, true},
    {"stream", Type::Bool, true},
    {"stream_options", Type::Record, true, Node::StreamOptions},
    {"tools", Type::List, true, Node::Tools},
    {"tool_choice", Type::ToolChoice, true},
    {"stop", Type::Stop, true, Node::Strings},
};
// The content row names no child node, although Node::Parts exists as a list of ContentPart; only
// its type marks it as special.
constexpr Field kMessageFields[] = {
    {"role", Type::Role},
    {"content", Type::Content},
    {"name", Type::Str, true},
    {"tool_call_id", Type::Str, true},
    {"tool_calls", Type::List, true, Node::ToolCalls},
};
// Row 0 has no address of its own: member() gives null for it.
constexpr Field kContentPartFields[] = {
    {"type", Type::PartType},
    {"text", Type::Text},
    {"image_url", Type::Record, false, Node::ImageUrl},
};
constexpr Field kImageUrlFields[] = {{"url", Type::Str}, {"detail", Type::Str, true}};
constexpr Field kToolFields[] = {{"type", Type::Str},
                                 {"function", Type::Record, true, Node::ToolFunction, true}};
constexpr Field kToolFunctionFields[] = {
    {"name", Type::Str}, {"description", Type::Str, true}, {"parameters", Type::Json, true}};
constexpr Field kToolCallFields[] = {
    {"id", Type::Str},
    {"type", Type::Str},
    {"function", Type::Record, true, Node::ToolCallFunction, true}};
constexpr Field kToolCallFunctionFields[] = {{"name", Type::Str}, {"arguments", Type::Text}};
// No row refers to this record by node; the tool_choice row of the request carries only its type.
constexpr Field kToolChoiceObjectFields[] = {
    {"type", Type::Str}, {"function", Type::Record, true, Node::ToolChoiceFunction, true}};
constexpr Field kToolChoiceFunctionFields[] = {{"name", Type::Str}};
constexpr Field kStreamOptionsFields[] = {{"include_usage", Type::Bool, true}};
constexpr Field kResponseFields[] = {
    {"id", Type::Str},
    {"object", Type::Str},
    {"created", Type::U64},
    {"model", Type::Str},
    {"choices", Type::List, false, Node::Choices},
    {"usage", Type::Record, false, Node::Usage},
};
constexpr Field kChoiceFields[] = {
    {"index", Type::U32},
    {"message", Type::Record, false, Node::Message},
    {"finish_reason", Type::Str},
};
// All three rows share one type, so a swapped order here or in member() would compile and exchange
// the counts unnoticed.
constexpr Field kUsageFields[] = {
    {"prompt_tokens", Type::U32}, {"completion_tokens", Type::U32}, {"total_tokens", Type::U32}};

// The flag must tell the truth about the slot, since the cast cannot check it. With `optional`,
// emplace() builds a fresh value and drops an earlier one; without it, the existing object is
// returned with its contents untouched.
template <typename T>
T* place(void* slot, bool optional) {
  if (optional) return &static_cast<std::optional<T>*>(slot)->emplace();
  return static_cast<T*>(slot);
}

}  // namespace

// Nodes without a case, the lists among them, get an empty name and no fields, so a loop over the
// fields does nothing.
RecordSpec spec(Node node) {
  switch (node) {
    case Node::Request:
      return {"ChatCompletionRequest", kRequestFields};
    case Node::Message:
      return {"ChatMessage", kMessageFields};
    case Node::ContentPart:
      return {"ContentPart", kContentPartFields};
    case Node::ImageUrl:
      return {"ImageUrl", kImageUrlFields};
    case Node::Tool:
      return {"Tool", kToolFields};
    case Node::ToolFunction:
      return {"ToolFunction", kToolFunctionFields};
    case Node::ToolCall:
      return {"ToolCall", kToolCallFields};
    case Node::ToolCallFunction:
      return {"ToolCallFunction", kToolCallFunctionFields};
    case Node::ToolChoiceObject:
      return {"ToolChoiceObject", kToolChoiceObjectFields};
    case Node::ToolChoiceFunction:
      return {"ToolChoiceFunction", kToolChoiceFunctionFields};
    case Node::StreamOptions:
      return {"StreamOptions", kStreamOptionsFields};
    case Node::Response:
      return {"ChatCompletionResponse", kResponseFields};
    case Node::Choice:
      return {"ChatCompletionChoice", kChoiceFields};
    case Node::Usage:
      return {"Usage", kUsageFields};
    default:
      return {"", {}};
  }
}

// Rests on the order of the enumerators: each node from Messages onwards counts as a list, so a
// new record node has to be declared before it.
bool is_list(Node node) { return node >= Node::Messages; }

std::uint32_t array_length(Node node) {
  // The table for this node has three rows, so this result is no bound for its field indexes. For
  // other records it equals the row count, such as 10 for Request, and for lists it is 0.
  if (node == Node::ContentPart) return 2;
  return static_cast<std::uint32_t>(spec(node).fields.size());
}

// Request in the default case is a filler and not a real element. Node::Strings ends there too, as
// its elements are plain strings without a node.
Node element_of(Node list) {
  switch (list) {
    case Node::Messages:
      return Node::Message;
    case Node::Parts:
      return Node::ContentPart;
    case Node::Tools:
      return Node::Tool;
    case Node::ToolCalls:
      return Node::ToolCall;
    case Node::Choices:
      return Node::Choice;
    default:
      return Node::Request;
  }
}

// `object` must point to the very struct that `node` names, and `field` must be a row index of its
// table; neither is checked. The result addresses the member itself, so for an optional member it
// points to the std::optional and has to go through place_child() or similar handling before a
// value is stored.
void* member(Node node, void* object, int field) {
  switch (node) {
    case Node::Request: {
      auto& r = *static_cast<ChatCompletionRequest*>(object);
      void* const members[] = {&r.model,       &r.messages, &r.temperature,    &r.top_p,
                               &r.max_tokens,  &r.stream,   &r.stream_options, &r.tools,
                               &r.tool_choice, &r.stop};
      return members[field];
    }
    case Node::Message: {
      auto& m = *static_cast<ChatMessage*>(object);
      void* const members[] = {&m.role, &m.content, &m.name, &m.tool_call_id, &m.tool_calls};
      return members[field];
    }
    case Node::ContentPart: {
      auto& p = *static_cast<ContentPart*>(object);
      // The null keeps the later entries in step with the table, where "type" is row 0. Whoever
      // asks for that row must handle it before using the address.
      void* const members[] = {nullptr, &p.text, &p.image_url};
      return members[field];
    }
    case Node::ImageUrl: {
      auto& i = *static_cast<ImageUrl*>(object);
      void* const members[] = {&i.url, &i.detail};
      return members[field];
    }
    case Node::Tool: {
      auto& t = *static_cast<Tool*>(object);
      void* const members[] = {&t.type, &t.function};
      return members[field];
    }
    case Node::ToolFunction: {
      auto& f = *static_cast<ToolFunction*>(object);
      void* const members[] = {&f.name, &f.description, &f.parameters};
      return members[field];
    }
    case Node::ToolCall: {
      auto& c = *static_cast<ToolCall*>(object);
      void* const members[] = {&c.id, &c.type, &c.function};
      return members[field];
    }
    case Node::ToolCallFunction: {
      auto& f = *static_cast<ToolCallFunction*>(object);
      void* const members[] = {&f.name, &f.arguments};
      return members[field];
    }
    case Node::ToolChoiceObject: {
      auto& o = *static_cast<ToolChoiceObject*>(object);
      void* const members[] = {&o.type, &o.function};
      return members[field];
    }
    case Node::ToolChoiceFunction:
      // With a single row in the table the index can only be 0, so it is not looked at; a second
      // field would need an array as in the other cases.
      return &static_cast<ToolChoiceFunction*>(object)->name;
    case Node::StreamOptions:
      return &static_cast<StreamOptions*>(object)->include_usage;
    case Node::Response: {
      auto& r = *static_cast<ChatCompletionResponse*>(object);
      void* const members[] = {&r.id, &r.object, &r.created, &r.model, &r.choices, &r.usage};
      return members[field];
    }
    case Node::Choice: {
      auto& c = *static_cast<ChatCompletionChoice*>(object);
      void* const members[] = {&c.index, &c.message, &c.finish_reason};
      return members[field];
    }
    case Node::Usage: {
      auto& u = *static_cast<Usage*>(object);
      void* const members[] = {&u.prompt_tokens, &u.completion_tokens, &u.total_tokens};
      return members[field];
    }
    default:
      return nullptr;
  }
}

// Gives null for Response, Choice, Usage and the lists, so the result has to be tested before
// anything is added through it.
ExtraMembers* extras_of(Node node, void* object) {
  switch (node) {
    case Node::Request:
      return &static_cast<ChatCompletionRequest*>(object)->extra;
    case Node::Message:
      return &static_cast<ChatMessage*>(object)->extra;
    case Node::ContentPart:
      return &static_cast<ContentPart*>(object)->extra;
    case Node::ImageUrl:
      return &static_cast<ImageUrl*>(object)->extra;
    case Node::Tool:
      return &static_cast<Tool*>(object)->extra;
    case Node::ToolFunction:
      return &static_cast<ToolFunction*>(object)->extra;
    case Node::ToolCall:
      return &static_cast<ToolCall*>(object)->extra;
    case Node::ToolCallFunction:
      return &static_cast<ToolCallFunction*>(object)->extra;
    case Node::ToolChoiceObject:
      return &static_cast<ToolChoiceObject*>(object)->extra;
    case Node::ToolChoiceFunction:
      return &static_cast<ToolChoiceFunction*>(object)->extra;
    case Node::StreamOptions:
      return &static_cast<StreamOptions*>(object)->extra;
    default:
      return nullptr;
  }
}

// Turns the address from member() into one that a child record or list can be filled through. For
// an absent optional the value is created here, so calling it already makes the field present,
// even if nothing is written to it afterwards.
void* place_child(Node child, void* slot, bool optional) {
  switch (child) {
    case Node::Messages:
      return place<std::vector<ChatMessage>>(slot, optional);
    case Node::Tools:
      return place<std::vector<Tool>>(slot, optional);
    case Node::ToolCalls:
      return place<std::vector<ToolCall>>(slot, optional);
    case Node::Choices:
      return place<std::vector<ChatCompletionChoice>>(slot, optional);
    case Node::Strings:
      return place<std::vector<std::string>>(slot, optional);
    case Node::StreamOptions:
      return place<StreamOptions>(slot, optional);
    case Node::ToolFunction:
      return place<ToolFunction>(slot, optional);
    case Node::ToolCallFunction:
      return place<ToolCallFunction>(slot, optional);
    case Node::ToolChoiceFunction:
      return place<ToolChoiceFunction>(slot, optional);
    case Node::Message:
      return place<ChatMessage>(slot, optional);
    // ImageUrl and Usage arrive here, and `optional` is ignored for them. Making such a field
    // optional needs a case above, or the caller would get the address of the std::optional
    // instead of the record.
    default:
      // Required records without an optional form in the tables.
      return slot;
  }
}

// The new element is default-constructed and filled in place. Its address holds only until the
// next append to the same vector, which may move the elements, so finish one element before
// starting another.
void* append_element(Node list, void* target) {
  switch (list) {
    case Node::Messages:
      return &static_cast<std::vector<ChatMessage>*>(target)->emplace_back();
    case Node::Parts:
      return &static_cast<std::vector<ContentPart>*>(target)->emplace_back();
    case Node::Tools:
      return &static_cast<std::vector<Tool>*>(target)->emplace_back();
    case Node::ToolCalls:
      return &static_cast<std::vector<ToolCall>*>(target)->emplace_back();
    case Node::Choices:
      return &static_cast<std::vector<ChatCompletionChoice>*>(target)->emplace_back();
    // Node::Strings has no case: its target is a vector of strings, which the caller has to extend
    // itself.
    default:
      return nullptr;
  }
}

std::optional<Role> role_named(std::string_view name) {
  // The position becomes the enumerator's value, so this order must be that of Role: "tool" is
  // found at 3 and returned as static_cast<Role>(3). The match is exact, including case.
  static constexpr std::array<std::string_view, 5> kNames{"system", "user", "assistant", "tool",
                                                          "developer"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<Role>(i);
  }
  return std::nullopt;
}

// Narrows as round-to-nearest would, but without the plain cast for values beyond FLT_MAX, where
// the language leaves the conversion undefined. 3.4028235e38 lies just above FLT_MAX but below the
// halfway point and gives FLT_MAX; 3.5e38 gives infinity.
float to_f32(double value) {
  const double magnitude = std::fabs(value);
  if (magnitude <= static_cast<double>(FLT_MAX)) return static_cast<float>(value);
  // Beyond FLT_MAX, rounding to nearest still gives FLT_MAX below the halfway point to 2^128.
  const float rounded =
      magnitude < 0x1.ffffffp127 ? FLT_MAX : std::numeric_limits<float>::infinity();
  // The work above was done on the magnitude, so the sign is put back here.
  return std::signbit(value) ? -rounded : rounded;
}

void merge_repeated_keys_of_many(ExtraMembers& members) {
  // The views point into the keys, so the plan has to be complete before the loop below moves any
  // key away.
  const std::vector<std::uint32_t> plan = repeated_keys_plan(
      members.size(), [&](std::size_t i) { return std::string_view(members[i].key); });
  // An empty plan means that there is nothing to merge, and the members stay as they are.
  if (plan.empty()) return;
  ExtraMembers merged;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (plan[i] == kRepeated) continue;
    // The key comes from this entry and the value from the one the plan names. For keys a, b, a
    // and a plan of 2, 1, kRepeated, the result is a with the third value, then b. Values are
    // moved out, so the plan may name each index only once.
    merged.push_back(JsonMember{std::move(members[i].key), std::move(members[plan[i]].value)});
  }
  members = std::move(merged);
}

}  // namespace vestigar::chat_types::tables
