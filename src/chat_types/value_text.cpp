/*
 * Turns a parsed JSON value into compact text with no spaces and sorted object keys, and wraps
 * that text as a JsonValue. The writer walks the value recursively and appends to one shared
 * output string, so nested values land in place without strings of their own. Parsing goes the
 * other way, from the held text back to a value tree.
 */
#include "chat_types/value_text.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.hpp"
#include "chat_types/json_writer.hpp"

namespace vestigar::chat_types {

namespace bj = boost::json;
using namespace std::string_view_literals;

void append_value_double(std::string& out, double value) {
  // Checked first because to_chars would write inf or nan, which JSON does not have.
  if (!std::isfinite(value)) {
    out += "null"sv;
    return;
  }
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // 100.0 gives "100" and needs the suffix, -0.0 becomes "-0.0", while 0.5 and 1e+100 already read
  // as floats.
  out += text;
  // A float stays a float: 100.0 must not come back as the integer 100.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0"sv;
}

void append_value_text(std::string& out, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      out += "null"sv;
      return;
    case bj::kind::bool_:
      out += value.get_bool() ? "true"sv : "false"sv;
      return;
    case bj::kind::int64: {
      // The longest 64-bit integer takes 20 characters, sign included; to_chars adds no
      // terminator, so the returned end bounds the append.
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, value.get_int64()).ptr);
      return;
    }
    case bj::kind::uint64: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, value.get_uint64()).ptr);
      return;
    }
    case bj::kind::double_:
      append_value_double(out, value.get_double());
      return;
    case bj::kind::string: {
      const bj::string& text = value.get_string();
      append_json_string(out, std::string_view(text.data(), text.size()));
      return;
    }
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value_text(out, element);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const bj::object& object = value.get_object();
      // Schemas are many small objects: their members are sorted on the stack.
      constexpr std::size_t kOnStack = 16;
      // Left uninitialised: the span covers just the object's own entries, and the loop fills them
      // before the sort reads them. Both stores are declared outside the branch so that they
      // outlive it.
      std::array<const bj::key_value_pair*, kOnStack> few;
      std::vector<const bj::key_value_pair*> many;
      std::span<const bj::key_value_pair*> members;
      if (object.size() <= kOnStack) {
        members = std::span(few.data(), object.size());
      } else {
        many.resize(object.size());
        members = many;
      }
      std::size_t at = 0;
      for (const bj::key_value_pair& member : object) members[at++] = &member;
      // Sorting makes the text independent of insertion order: {"b":1,"a":[2.0]} gives
      // {"a":[2.0],"b":1}. Keys are unique within an object, so an unstable sort still has one
      // result.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out.push_back('{');
      bool first = true;
      for (const bj::key_value_pair* member : members) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, std::string_view(member->key().data(), member->key().size()));
        out.push_back(':');
        append_value_text(out, member->value());
      }
      out.push_back('}');
      return;
    }
  }
}

JsonValue::JsonValue(const bj::value& value) {
  // The writer only appends, so any text the member starts with must go first.
  text_.clear();
  append_value_text(text_, value);
}

// Takes the text as it is, neither checked nor sorted: the caller must pass what append_value_text
// would have written.
JsonValue JsonValue::from_written(std::string text) {
  JsonValue value;
  value.text_ = std::move(text);
  return value;
}

// Builds a new tree on every call, and throws if the text does not parse.
bj::value JsonValue::parse() const { return bj::parse(text_); }

}  // namespace vestigar::chat_types
