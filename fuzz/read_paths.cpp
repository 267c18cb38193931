// libFuzzer target: the fast reading path against the exact reader on arbitrary bytes. Whatever
// the fast path accepts, the exact reader must accept with the same records (compared through
// their written form for requests, field by field for answers); and read_request, which takes
// the fast path first, must give exactly the exact reader's result, failure message included.
// Texts the fast path keeps in their escaped form must read as the exact reader's decoded ones
// through every accessor.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat_types/chat_json.hpp"
#include "chat_types/chat_json_detail.hpp"

namespace {

using namespace vestigar::chat_types;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const ChatCompletionResponse& a, const ChatCompletionResponse& b) {
  if (a.id != b.id || a.object != b.object || a.created != b.created || a.model != b.model ||
      a.choices.size() != b.choices.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.choices.size(); ++i) {
    const auto& x = a.choices[i];
    const auto& y = b.choices[i];
    if (x.index != y.index || !(x.message == y.message) || x.finish_reason != y.finish_reason) {
      return false;
    }
  }
  return a.usage.prompt_tokens == b.usage.prompt_tokens &&
         a.usage.completion_tokens == b.usage.completion_tokens &&
         a.usage.total_tokens == b.usage.total_tokens;
}

// A text as the fast path holds it against the exact reader's.
void check_text(const JsonString& fast, const JsonString& exact) {
  check(!exact.escaped());
  const std::string text(exact.held());
  check(fast.size() == text.size() && fast.str() == text);
  std::string scratch;
  check(fast.view(scratch) == text);
  std::string appended = "x";
  fast.append_to(appended);
  check(appended == "x" + text);
}

void check_texts(const ChatCompletionRequest& fast, const ChatCompletionRequest& exact) {
  for (std::size_t i = 0; i < fast.messages.size(); ++i) {
    const ChatMessage& f = fast.messages[i];
    const ChatMessage& e = exact.messages[i];
    if (f.content.is_text()) check_text(f.content.as_text(), e.content.as_text());
    if (f.content.is_parts()) {
      for (std::size_t j = 0; j < f.content.parts().size(); ++j) {
        check_text(f.content.parts()[j].text, e.content.parts()[j].text);
      }
    }
    if (f.tool_calls) {
      for (std::size_t j = 0; j < f.tool_calls->size(); ++j) {
        const auto& call = (*f.tool_calls)[j];
        if (call.function)
          check_text(call.function->arguments, (*e.tool_calls)[j].function->arguments);
      }
    }
    check(f.content.text() == e.content.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // In place, as the server hands bodies over: the spare bytes past the end hold whatever they
  // hold, here either blanks or closing braces (which make the fast path check the balance).
  std::string body;
  body.reserve(size + kReadPadding);
  body.assign(size + kReadPadding, size % 2 == 0 ? ' ' : '}');
  body.resize(size);
  body.replace(0, size, input);

  const auto exact = detail::read_request_exact(input);
  if (auto fast = detail::read_request_fast(body, body.capacity())) {
    check(exact.has_value());
    check(fast->messages == exact->messages);
    check_texts(*fast, *exact);
    check(write_request(*fast) == write_request(*exact));
  }
  const auto combined = read_request(input);
  check(combined.has_value() == exact.has_value());
  if (combined) {
    check(write_request(*combined) == write_request(*exact));
  } else {
    check(combined.error().message == exact.error().message);
    check(combined.error().kind == exact.error().kind);
  }

  const auto exact_answer = detail::read_response_exact(input);
  if (auto fast = detail::read_response_fast(input, input.size())) {
    check(exact_answer.has_value());
    check(same(*fast, *exact_answer));
  }
  return 0;
}
