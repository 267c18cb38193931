// Reading and writing realistic chat requests: a short question with one tool, and long
// conversations of an assistant at work (code, non-ASCII prose, escapes), tool calls with their
// results, and a set of tools with JSON-schema parameters. Reading runs both paths: as the server
// reads (fast path, exact reader on what it leaves) and each alone. Reference: Boost.JSON's own DOM
// parse of the same bytes.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <map>
#include <string>

#include "chat_types/chat_json.hpp"
#include "chat_types/chat_json_detail.hpp"

namespace {

using namespace vestigar::chat_types;

constexpr std::string_view kCode =
    "fn main() {\n    let args: Vec<String> = std::env::args().collect();\n"
    "    println!(\"{:?}\", args);\n\tif args.len() < 2 { return; }\n}\n";
constexpr std::string_view kProse =
    "Die Größe der Datei übersteigt das Limit; bitte prüfe die Einstellungen. "
    "配置文件中的超时值太小，请增加到三十秒。 Ça marche — merci ! 🚀 Пожалуйста, проверьте журнал. ";

std::string tool_schema(int i) {
  return R"({"type":"object","properties":{"path":{"type":"string","description":"File path )" +
         std::to_string(i) +
         R"("},"recursive":{"type":"boolean","default":false},"depth":{"type":"integer","minimum":0,"maximum":64},"filters":{"type":"array","items":{"type":"string","pattern":"^[a-z]+\\.(rs|py)$"}}},"required":["path"],"additionalProperties":false})";
}

ChatCompletionRequest make_request(std::size_t target_bytes) {
  ChatCompletionRequest request;
  request.model = "gpt-4o-2024-08-06";
  request.temperature = 0.7f;
  request.max_tokens = 4096;
  request.stream = false;
  request.stop = std::vector<std::string>{"<|end|>"};
  std::vector<Tool> tools;
  const int tool_count = 24;
  for (int i = 0; i < tool_count; ++i) {
    tools.push_back(Tool{"function", ToolFunction{"tool_" + std::to_string(i),
                                                  "Reads, lists or edits files in the workspace.",
                                                  JsonValue(boost::json::parse(tool_schema(i)))}});
  }
  if (!tools.empty()) {
    request.tools = std::move(tools);
    request.tool_choice = ToolChoice(std::string("auto"));
  }

  auto message = [](Role role, MessageContent content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
  };
  request.messages.push_back(
      message(Role::System, std::string("You are a careful coding assistant.\nAnswer briefly.\n")));
  for (int turn = 0; write_request(request).size() < target_bytes; ++turn) {
    std::string question = "Turn " + std::to_string(turn) + ": why does this fail?\n```rust\n";
    for (int i = 0; i < 6; ++i) question += kCode;
    question += "```\n";
    question += kProse;
    if (turn % 5 == 0) {
      request.messages.push_back(message(
          Role::User,
          std::vector<ContentPart>{
              ContentPart::make_text(question),
              ContentPart::make_image(ImageUrl{
                  "https://example.com/screens/" + std::to_string(turn) + ".png", "low"})}));
    } else {
      request.messages.push_back(message(Role::User, question));
    }
    ChatMessage call = message(Role::Assistant, std::string());
    call.tool_calls = std::vector<ToolCall>{
        ToolCall{"call_" + std::to_string(turn), "function",
                 ToolCallFunction{"tool_3", R"({"path":"src/main.rs","recursive":false})"}}};
    request.messages.push_back(call);
    ChatMessage result = message(Role::Tool, std::string(kCode) + std::string(kCode));
    result.tool_call_id = "call_" + std::to_string(turn);
    request.messages.push_back(result);
    std::string answer;
    for (int i = 0; i < 4; ++i) answer += kProse;
    answer += "\n\"quoted\" and \\backslashed\\ text\n";
    request.messages.push_back(message(Role::Assistant, answer));
  }
  return request;
}

// A short request of a code assistant, about 1 KiB: a system prompt, one question with a few
// lines of code, one tool, streamed.
std::string small_document() {
  return R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a coding )"
         R"(assistant in the user's editor. Answer briefly; prefer code over prose.\nUse the )"
         R"(tools to read files before you change them."},{"role":"user","content":"Why does )"
         R"(this panic?\n```rust\nfn first(v: &[i32]) -> i32 {\n    v[0]\n}\n\nfn main() )"
         R"({\n    println!(\"{}\", first(&[]));\n}\n```"}],"tools":[{"type":"function",)"
         R"("function":{"name":"read_file","description":"Reads a file of the workspace.",)"
         R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":)"
         R"("Path from the workspace root"},"start_line":{"type":"integer"},"end_line":{"type":)"
         R"("integer"}},"required":["path"]}}}],"tool_choice":"auto","temperature":0.2,)"
         R"("max_tokens":1024,"stream":true,"stream_options":{"include_usage":true}})";
}

// The document of about `bytes` bytes, made once per size.
const std::string& document(std::size_t bytes) {
  static std::map<std::size_t, std::string> docs;
  auto [it, made] = docs.try_emplace(bytes);
  if (made) {
    it->second = bytes <= (1 << 10) ? small_document() : write_request(make_request(bytes));
  }
  return it->second;
}

// A short request, a large one of code and prose, and one near the body limit.
void sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(1 << 10)->Arg(200 << 10)->Arg(2 << 20);
}

// The body as the server hands it over: spare bytes reserved past its end.
std::string body_of(const std::string& doc) {
  std::string body;
  body.reserve(doc.size() + kReadPadding);
  body.assign(doc);
  return body;
}

template <typename Read>
void read_benchmark(benchmark::State& state, Read read) {
  const std::string body = body_of(document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto request = read(body);
    if (!request) {
      state.SkipWithError("the document was not read");
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["doc_bytes"] = static_cast<double>(body.size());
}

// As the server reads: the fast path in place, the exact reader on what it leaves.
void BM_ReadRequest(benchmark::State& state) {
  read_benchmark(state,
                 [](const std::string& body) { return read_request(body, body.capacity()); });
}
BENCHMARK(BM_ReadRequest)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The fast path alone, on a body without spare bytes (it copies the body first).
void BM_ReadRequestFastCopied(benchmark::State& state) {
  read_benchmark(
      state, [](const std::string& body) { return detail::read_request_fast(body, body.size()); });
}
BENCHMARK(BM_ReadRequestFastCopied)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The exact reader alone: what every document cost before the fast path.
void BM_ReadRequestExact(benchmark::State& state) {
  read_benchmark(state, [](const std::string& body) { return detail::read_request_exact(body); });
}
BENCHMARK(BM_ReadRequestExact)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// One request's whole JSON cost on the forwarding road: read, then written into a new string.
void BM_ReadWriteRequest(benchmark::State& state) {
  const std::string body = body_of(document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto request = read_request(body, body.capacity());
    if (!request) {
      state.SkipWithError(request.error().message.c_str());
      break;
    }
    std::string out = write_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadWriteRequest)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_WriteRequest(benchmark::State& state) {
  const auto request = read_request(document(static_cast<std::size_t>(state.range(0))));
  if (!request) {
    state.SkipWithError(request.error().message.c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_request(*request, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(out.size()));
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteRequest)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// As the forwarding road writes: into a new string each time, so its growth is paid too.
void BM_WriteRequestFresh(benchmark::State& state) {
  const auto request = read_request(document(static_cast<std::size_t>(state.range(0))));
  if (!request) {
    state.SkipWithError(request.error().message.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write_request(*request);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteRequestFresh)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// Reference: the library's DOM parse (validation plus building a generic tree).
void BM_ReferenceBoostJsonParse(benchmark::State& state) {
  const std::string& doc = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    boost::json::error_code ec;
    auto value = boost::json::parse(doc, ec);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ReferenceBoostJsonParse)->Apply(sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
