#pragma once

// The record tables: for every chat record, its JSON fields in their written order with their
// types, and the glue from a field to the member that holds it. Every reader of the records maps
// JSON onto them through these tables, so that a field is declared once. Internal to chat_types.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.hpp"

namespace vestigar::chat_types::tables {

enum class Node : std::uint8_t {
  // records
  Request,
  Message,
  ContentPart,
  ImageUrl,
  Tool,
  ToolFunction,
  ToolCall,
  ToolCallFunction,
  ToolChoiceObject,
  ToolChoiceFunction,
  StreamOptions,
  Response,
  Choice,
  Usage,
  // arrays
  Messages,
  Parts,
  Tools,
  ToolCalls,
  Choices,
  Strings,
};

enum class Type : std::uint8_t {
  Str,
  Text,  // a string held as a JsonString: the long texts, which may stay in their escaped form
  U32,
  U64,
  F32,
  Bool,
  Role,
  Content,
  Json,
  ToolChoice,
  Stop,  // a string or a list of strings
  PartType,
  Record,  // `child` names the record
  List,    // `child` names the array
};

struct Field {
  std::string_view name;
  Type type;
  bool optional = false;  // held in a std::optional; absent or null leaves it empty
  Node child = Node::Request;
  // Required when the record's `type` is "function", and never null: a tool's, a tool call's or
  // a tool choice's `function`, which other types of tool do without.
  bool function_only = false;
};

struct RecordSpec {
  std::string_view name;
  std::span<const Field> fields;
};

// A record's name, as failure messages give it, and its fields.
RecordSpec spec(Node node);
// Whether `node` is an array rather than a record.
bool is_list(Node node);
// Values in a record's array form: one per field, but a content part is its tag and one value.
std::uint32_t array_length(Node node);
// The element record of an array node.
Node element_of(Node list);
// The address of field `field` of the record at `object`, whose C++ type follows from the table
// entry (std::optional<T> for optional fields).
void* member(Node node, void* object, int field);
// The unnamed members of the record at `object`; null for records that drop them (the local
// endpoint's answer, of which only the named fields are used).
ExtraMembers* extras_of(Node node, void* object);
// Makes room for a record or array value in `slot` and returns its address.
void* place_child(Node child, void* slot, bool optional);
// Appends a new element to the array at `list` and returns its address.
void* append_element(Node list, void* target);

// ---------------------------------------------------------------------------------------------
// Rules every reader applies when it fills a record.

// The role a message's `role` names; nothing for any other text.
std::optional<Role> role_named(std::string_view name);

// The value an F32 field holds for a JSON number read as `value`: the nearest 32-bit float, with
// magnitudes past the float range infinite.
float to_f32(double value);

constexpr std::uint32_t kRepeated = std::numeric_limits<std::uint32_t>::max();

// For `count` keys in the order they came (`key_at(i)` gives the i-th): at each key's first
// occurrence the position of its last one, kRepeated at every later occurrence. Empty when no
// key repeats.
template <typename KeyAt>
std::vector<std::uint32_t> repeated_keys_plan(std::size_t count, KeyAt key_at) {
  std::vector<std::uint32_t> first(count);
  bool repeated = false;
  if (count <= 8) {
    for (std::size_t i = 0; i < count; ++i) {
      first[i] = static_cast<std::uint32_t>(i);
      for (std::size_t j = 0; j < i; ++j) {
        if (key_at(j) == key_at(i)) {
          first[i] = first[j];
          repeated = true;
          break;
        }
      }
    }
  } else {
    // Many keys: sorting keeps the work at n log n even when a client sends a huge object.
    std::vector<std::uint32_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return key_at(a) < key_at(b); });
    for (std::size_t run = 0; run < count;) {
      std::size_t end = run + 1;
      while (end < count && key_at(order[end]) == key_at(order[run])) ++end;
      for (std::size_t k = run; k < end; ++k) first[order[k]] = order[run];
      repeated = repeated || end - run > 1;
      run = end;
    }
  }
  if (!repeated) return {};
  std::vector<std::uint32_t> plan(count, kRepeated);
  for (std::size_t i = 0; i < count; ++i) plan[first[i]] = static_cast<std::uint32_t>(i);
  return plan;
}

// A record's unnamed members once it is complete: a key that came more than once keeps the place
// of its first occurrence and the value of its last.
// (Most records have no unnamed member or one, which is checked in line.)
void merge_repeated_keys_of_many(ExtraMembers& members);
inline void merge_repeated_keys(ExtraMembers& members) {
  if (members.size() > 1) merge_repeated_keys_of_many(members);
}

}  // namespace vestigar::chat_types::tables
