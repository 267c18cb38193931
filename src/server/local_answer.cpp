/*
 * Produces a constant assistant answer without asking a model, either as one JSON document or as a
 * stream of events. Both forms share the text, the id and the usage block, so a client sees the
 * same content and counts either way. The only varying parts are the model name, the creation time
 * and the caller's prompt estimate, for which input_estimate offers a rough count from the message
 * texts.
 */
#include "server/local_answer.hpp"

#include <chrono>

#include "chat_types/json_writer.hpp"

namespace vestigar::server {
namespace {

constexpr std::string_view kFixedText = "Task handled locally by VESTIGAR.";
constexpr std::string_view kFixedId = "vestigar-local";
constexpr std::uint64_t kFixedCompletionTokens = 8;

std::uint64_t now_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Needs an open object in `json` and leaves it open. Both callers write it last, since "usage"
// sorts after "object". An estimate of 100 gives a total of 108.
void write_usage(chat_types::JsonWriter& json, std::uint64_t estimate) {
  json.key("usage")
      .begin_object()
      .key("completion_tokens")
      .uint(kFixedCompletionTokens)
      .key("prompt_tokens")
      .uint(estimate)
      .key("total_tokens")
      .uint(estimate + kFixedCompletionTokens)
      .end_object();
}

enum class ChunkPart : std::uint8_t { Role, Content, Finish };

// One "data: " event of the fixed stream; keys in ascending byte order like every document this
// system builds.
void append_chunk(std::string& out, ChunkPart part, std::string_view model, std::uint64_t created,
                  std::uint64_t estimate) {
  chat_types::JsonWriter json;
  json.begin_object().key("choices").begin_array().begin_object().key("delta").begin_object();
  // Only the contents of `delta` depend on the part here; the finish chunk leaves it as an empty
  // object.
  switch (part) {
    case ChunkPart::Role:
      json.key("content").string("").key("role").string("assistant");
      break;
    case ChunkPart::Content:
      json.key("content").string(kFixedText);
      break;
    case ChunkPart::Finish:
      break;
  }
  json.end_object().key("finish_reason");
  // finish_reason is present in each chunk but null until the last one, which tells the client
  // that the text is complete.
  if (part == ChunkPart::Finish) {
    json.string("stop");
  } else {
    json.null();
  }
  json.key("index")
      .uint(0)
      .end_object()
      .end_array()
      .key("created")
      .uint(created)
      .key("id")
      .string(kFixedId)
      .key("model")
      .string(model)
      .key("object")
      .string("chat.completion.chunk");
  if (part == ChunkPart::Finish) write_usage(json, estimate);
  json.end_object();
  // The blank line ends a server-sent event; without it the client would join this chunk to the
  // next.
  out += "data: ";
  out += json.take();
  out += "\n\n";
}

}  // namespace

std::uint64_t input_estimate(const std::vector<chat_types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const chat_types::ChatMessage& message : messages) {
    // Division happens per message: three texts of 7 bytes count 1 each, 3 in total, where
    // dividing their sum of 21 would give 5. Texts under 4 bytes count 0.
    total += message.content.text().size() / 4;
  }
  return total;
}

std::string fixed_local_answer(std::string_view model, std::uint64_t estimate) {
  chat_types::JsonWriter json;
  json.begin_object()
      .key("choices")
      .begin_array()
      .begin_object()
      .key("finish_reason")
      .string("stop")
      .key("index")
      .uint(0)
      .key("message")
      .begin_object()
      .key("content")
      .string(kFixedText)
      .key("role")
      .string("assistant")
      .end_object()
      .end_object()
      .end_array()
      .key("created")
      .uint(now_seconds())
      .key("id")
      .string(kFixedId)
      .key("model")
      .string(model)
      .key("object")
      .string("chat.completion");
  write_usage(json, estimate);
  json.end_object();
  return json.take();
}

std::string fixed_local_event_stream(std::string_view model, std::uint64_t estimate) {
  // Taken once, so all chunks carry the same time even if the second changes while they are built.
  const std::uint64_t created = now_seconds();
  std::string out;
  for (const ChunkPart part : {ChunkPart::Role, ChunkPart::Content, ChunkPart::Finish}) {
    append_chunk(out, part, model, created, estimate);
  }
  // The end marker is not JSON, so it is appended as plain text and not through append_chunk.
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace vestigar::server
