#pragma once

// Strict reading and exact writing of the chat records.

#include <cstddef>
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
  // The reader's message followed by " at line {} column {}": the line is 1-based, the column
  // counts the bytes of that line up to and including the last byte the reader looked at (the
  // offending byte of a syntax error, the last byte of the offending value otherwise; 0 when the
  // input ends at the start of a line).
  std::string message;
};

// Spare bytes past the end of a document that let the readers read it in place: their fast path
// reads blocks that may reach this far past the last byte. Without them the document is copied.
inline constexpr std::size_t kReadPadding = 64;

// A document that is not valid JSON or not the record fails with the same message whichever
// path reads it: a fast path takes the documents it is sure of, the exact reader all others.
std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view json);
// The same, for `json` at the start of a buffer with `capacity` bytes allocated (a
// std::string's capacity()): read in place when that leaves kReadPadding spare bytes.
std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view json,
                                                             std::size_t capacity);
std::expected<ChatCompletionResponse, ReadError> read_response(std::string_view json);
// Frees the buffers the readers keep on the calling thread, sized for the largest document it
// read; the next read allocates them again.
void release_reader_buffers() noexcept;

// Compact JSON in declared key order, absent optionals left out. The second form appends to `out`.
std::string write_request(const ChatCompletionRequest& request);
void write_request(const ChatCompletionRequest& request, std::string& out);

}  // namespace vestigar::chat_types
