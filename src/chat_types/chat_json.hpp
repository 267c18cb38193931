#pragma once

// Strict reading and exact writing of the chat records.

#include <expected>
#include <string>
#include <string_view>

#include "chat_types/chat_types.hpp"

namespace vestigar::chat_types {

struct ReadError {
  enum class Kind : std::uint8_t {
    Syntax,  // not valid JSON: syntax, invalid UTF-8, lone surrogates, trailing data
    Data,    // valid JSON, but not this record
  };
  Kind kind;
  // The reader's message followed by " at line {} column {}".
  std::string message;
};

std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view json);
std::expected<ChatCompletionResponse, ReadError> read_response(std::string_view json);

// Compact JSON in declared key order, absent optionals left out.
std::string write_request(const ChatCompletionRequest& request);
void write_request(const ChatCompletionRequest& request, std::string& out);

}  // namespace vestigar::chat_types
