#pragma once

// The two reading paths behind read_request and read_response, apart, so that tests and fuzz
// targets can hold them against each other. Internal to chat_types.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "chat_types/chat_json.hpp"

namespace vestigar::chat_types::detail {

// The exact reader: the authority on every document, and the one that explains failures.
std::expected<ChatCompletionRequest, ReadError> read_request_exact(std::string_view json);
std::expected<ChatCompletionResponse, ReadError> read_response_exact(std::string_view json);

// The fast path: the records of a document it is sure the exact reader accepts, built exactly as
// that reader builds them; nothing for every other document (it never says why). `capacity` is
// the bytes allocated from json.data() on; with fewer than kReadPadding to spare it copies.
std::optional<ChatCompletionRequest> read_request_fast(std::string_view json, std::size_t capacity);
std::optional<ChatCompletionResponse> read_response_fast(std::string_view json,
                                                         std::size_t capacity);
// The same into `out`, a record as default-constructed, which saves moving the records: true when
// read, else `out` holds whatever was read up to where the fast path gave up.
bool read_request_fast(std::string_view json, std::size_t capacity, ChatCompletionRequest& out);
bool read_response_fast(std::string_view json, std::size_t capacity, ChatCompletionResponse& out);
// Frees the fast path's buffers of the calling thread.
void release_fast_reader_buffers() noexcept;

}  // namespace vestigar::chat_types::detail
