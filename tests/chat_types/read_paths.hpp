#pragma once

// The reading paths every reader test runs under: read_request as the system calls it on a body
// buffer with spare bytes (the fast path, the exact reader on whatever it leaves), and the exact
// reader alone. Both must give the same records and the same failure messages.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chat_types/chat_json.hpp"
#include "chat_types/chat_json_detail.hpp"

namespace vestigar::chat_types {

enum class ReadPath { FastThenExact, Exact };

inline std::string read_path_name(const testing::TestParamInfo<ReadPath>& info) {
  return info.param == ReadPath::Exact ? "Exact" : "FastThenExact";
}

class ReadPaths : public testing::TestWithParam<ReadPath> {
 protected:
  std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view json) const {
    if (GetParam() == ReadPath::Exact) return detail::read_request_exact(json);
    std::string body;
    body.reserve(json.size() + kReadPadding);
    body.assign(json);
    return chat_types::read_request(body, body.capacity());
  }

  std::expected<ChatCompletionResponse, ReadError> read_response(std::string_view json) const {
    if (GetParam() == ReadPath::Exact) return detail::read_response_exact(json);
    return chat_types::read_response(json);
  }
};

// Runs the TEST_P tests of `suite` (a class derived from ReadPaths) under both paths.
#define VESTIGAR_READ_PATHS(suite) \
  INSTANTIATE_TEST_SUITE_P(        \
      Paths, suite, testing::Values(ReadPath::FastThenExact, ReadPath::Exact), read_path_name)

}  // namespace vestigar::chat_types
