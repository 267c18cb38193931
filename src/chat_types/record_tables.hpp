#pragma once

// The record tables: for every chat record, its JSON fields in their written order with their
// types, and the glue from a field to the member that holds it. Every reader of the records maps
// JSON onto them through these tables, so that a field is declared once. Internal to chat_types.

#include <cstdint>
#include <span>
#include <string_view>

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

}  // namespace vestigar::chat_types::tables
