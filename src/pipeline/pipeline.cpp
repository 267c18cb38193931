/*
 * Takes a request through classification, routing and preparation, and collects the outcome in a
 * PipelineResult. The classified intent decides the route, and the route decides whether the
 * messages are compressed or passed on whole. A failing local model is replaced by the keyword
 * classifier, so process returns an error only when the call was cancelled as well. The coroutine
 * uses the members of its Pipeline, which must therefore outlive it.
 */
#include "pipeline/pipeline.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "intent/classify_fast.hpp"
#include "intent/classify_with_llm.hpp"
#include "log/log.hpp"
#include "pipeline/compression.hpp"

namespace vestigar::pipeline {

namespace asio = boost::asio;

error::Result<Pipeline> Pipeline::create(config::Config config) {
  // The client is built from config.llm before the whole configuration is moved into the Pipeline.
  auto client = llm::LlmClient::create(config.llm);
  if (!client) return std::unexpected(std::move(client.error()));
  return Pipeline(std::move(config), std::move(*client));
}

asio::awaitable<error::Result<PipelineResult>> Pipeline::process(PipelineInput input) const {
  const auto start = std::chrono::steady_clock::now();
  log::info(log::kPipeline, "Stage 1: Intent Classification");

  // The messages are not moved here: the fallback classifier and the route's preparation still
  // need them.
  auto classified = co_await intent::classify_with_llm(input.messages, llm_);
  // The caller went away while the local model was asked: stop here, without the fallback.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (!classified && state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(std::move(classified.error()));
  }

  PipelineResult result;
  if (classified) {
    result.intent = std::move(*classified);
  } else {
    log::warn(log::kPipeline, "LLM classification failed: {}, falling back to fast classifier",
              classified.error().text());
    result.intent = intent::classify_fast(input.messages);
  }

  result.route = intent::decide_route(result.intent, config_.routing);
  result.is_local = result.route == intent::Route::LocalOnly;

  switch (result.route) {
    case intent::Route::LocalOnly:
      // The commands are planned before the next statement moves the messages away.
      result.local_commands =
          plan_local_commands(result.intent, input.messages, config_.tool_execution);
      result.messages = std::move(input.messages);
      break;
    case intent::Route::LocalThenRemote:
    case intent::Route::RemoteOnly:
      log::info(log::kPipeline, "Stage 2-4: Context Compression & Prompt Engineering");
      // max_files_in_listing serves as the line limit for each user message. With a limit of 2,
      // "a\nb\nc" counts 3 lines and becomes the truncation notice followed by "a" and "b".
      result.messages = compress_messages(std::move(input.messages),
                                          config_.text_compression.max_files_in_listing);
      break;
    case intent::Route::Cached:
      result.messages = std::move(input.messages);
      break;
  }

  // Each image gets a decision, in input order, dropped ones included. The decisions are only
  // reported: the messages prepared above stay as they are.
  if (config_.image_pipeline.enabled && !input.images.empty()) {
    log::info(log::kPipeline, "Stage 5-8: Image Processing ({} images)", input.images.size());
    result.images.reserve(input.images.size());
    for (const chat_types::ImageUrl& image : input.images) {
      result.images.push_back(judge_image(image, config_.image_pipeline));
    }
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  log::info(log::kPipeline, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
            intent::to_string(result.intent.intent), intent::to_string(result.route));
  co_return result;
}

}  // namespace vestigar::pipeline
