// What the pipeline adds to one round trip to the local model: process() against a fast fake
// local endpoint on loopback, next to the bare round trip (post + whole body) to the same endpoint
// with an HTTP client built the same way. Concurrency 1; the io_context runs on the benchmark
// thread so that both measurements pay the same hand-offs.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "pipeline/pipeline.hpp"
#include "support/chat_completion.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace vestigar;

constexpr std::string_view kAnswer =
    R"({"intent": "SHELL", "confidence": 0.92, "reasoning": "listing files"})";

// Runs one awaitable to its end on `io` from this thread.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> awaitable) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr error, T value) {
    failure = error;
    out.emplace(std::move(value));
  });
  while (!out) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return *std::move(out);
}

std::vector<chat_types::ChatMessage> conversation() {
  std::vector<chat_types::ChatMessage> messages(3);
  messages[0].role = chat_types::Role::System;
  messages[0].content = std::string("You are a coding assistant.");
  messages[1].role = chat_types::Role::Assistant;
  messages[1].content = std::string("How can I help?");
  messages[2].role = chat_types::Role::User;
  messages[2].content = std::string("Show me what's in src and count each file");
  return messages;
}

// One bare exchange: post, then the whole body.
asio::awaitable<bool> round_trip(net::HttpClient& client, std::string url, std::string body) {
  net::OutboundRequest request;
  request.url = std::move(url);
  request.headers.push_back(net::Header{"content-type", "application/json"});
  request.body = std::move(body);
  auto response = co_await client.post(std::move(request));
  if (!response) co_return false;
  auto all = co_await response->body.read_all();
  co_return all.has_value() && !all->empty();
}

struct Endpoint {
  Endpoint() { server.respond_with(test::Reply::json(200, test::chat_completion_body(kAnswer))); }
  test::FakeHttpServer server;
};

void BM_LocalEndpointRoundTrip(benchmark::State& state) {
  Endpoint endpoint;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  net::ClientSettings settings;
  settings.timeout = std::chrono::seconds(30);
  settings.connect_timeout = std::chrono::seconds(10);
  auto client = net::HttpClient::create(settings);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  // A request body of the size the classifier sends.
  const std::string body(1100, 'x');
  const std::string url = endpoint.server.url("/v1/chat/completions");
  for (auto _ : state) {
    if (!run(io, round_trip(**client, url, body))) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}
BENCHMARK(BM_LocalEndpointRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_PipelineProcess(benchmark::State& state) {
  Endpoint endpoint;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  config::Config config;
  config.llm.endpoint = endpoint.server.url("/v1/chat/completions");
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) {
    state.SkipWithError(pipeline.error().text().c_str());
    return;
  }
  const std::vector<chat_types::ChatMessage> messages = conversation();
  for (auto _ : state) {
    auto result = run(io, pipeline->process(pipeline::PipelineInput{messages, {}, std::nullopt}));
    if (!result || result->route != intent::Route::LocalOnly) {
      state.SkipWithError("process did not use the local model's answer");
      return;
    }
  }
}
BENCHMARK(BM_PipelineProcess)->UseRealTime()->MinTime(2.0);

}  // namespace
