// Reading the token usage of a whole answer, as the server does for every answer it relays whole,
// and with the exact reader alone: a short answer of the size most are (one sentence), and
// answers of code and prose up to 64 KiB.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "server/token_usage.hpp"

namespace {

using vestigar::server::read_reported_usage;

constexpr std::string_view kSentence =
    "Here is the change: the loop now stops at the end of the buffer.\\n```cpp\\nfor (auto& x : "
    "xs) {\\n  total += x;\\n}\\n```\\nÇa marche — merci ! ";

// An answer of about `bytes` bytes, made once per size.
const std::string& answer(std::size_t bytes) {
  static std::map<std::size_t, std::string> answers;
  auto [it, made] = answers.try_emplace(bytes);
  if (made) {
    std::string content = "Here is a short answer from the fake upstream.";
    while (content.size() + 300 < bytes) content += kSentence;
    it->second =
        R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
        content +
        R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":12,)"
        R"("total_tokens":262}})";
  }
  return it->second;
}

void sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(300)->Arg(400)->Arg(512)->Arg(700)->Arg(1 << 10)->Arg(2 << 10)->Arg(8 << 10)->Arg(
      64 << 10);
}

template <typename Read>
void read_benchmark(benchmark::State& state, Read read) {
  const std::string& json = answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto usage = read(json);
    if (!usage || !usage->prompt_tokens) {
      state.SkipWithError("no usage read");
      break;
    }
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
  state.counters["answer_bytes"] = static_cast<double>(json.size());
}

void BM_ReadUsage(benchmark::State& state) {
  read_benchmark(state, [](const std::string& json) { return read_reported_usage(json); });
}
BENCHMARK(BM_ReadUsage)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_ReadUsageExact(benchmark::State& state) {
  read_benchmark(state, [](const std::string& json) {
    return vestigar::server::detail::read_reported_usage_exact(json);
  });
}
BENCHMARK(BM_ReadUsageExact)->Apply(sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
