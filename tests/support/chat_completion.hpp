#pragma once

// The body of a local endpoint's whole answer, for fakes of the local model.

#include <string>
#include <string_view>

#include "chat_types/json_writer.hpp"

namespace vestigar::test {

// A complete chat-completion response whose one choice carries `content` as the assistant text.
inline std::string chat_completion_body(std::string_view content) {
  std::string out =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"local",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":)";
  chat_types::append_json_string(out, content);
  out += R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,)"
         R"("total_tokens":15}})";
  return out;
}

// The same response with no choices at all.
inline std::string chat_completion_without_choices() {
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"local",)"
         R"("choices":[],"usage":{"prompt_tokens":10,"completion_tokens":0,"total_tokens":10}})";
}

}  // namespace vestigar::test
