#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat_types/chat_types.hpp"
#include "config/config.hpp"
#include "error/proxy_error.hpp"
#include "intent/intent.hpp"
#include "intent/route.hpp"
#include "llm/llm_client.hpp"
#include "pipeline/image_filter.hpp"

namespace vestigar::pipeline {

struct LocalCommand {
  std::string command;
  std::vector<std::string> args;
  bool operator==(const LocalCommand&) const = default;
};

struct PipelineInput {
  std::vector<chat_types::ChatMessage> messages;
  std::vector<chat_types::ImageUrl> images;
  std::optional<std::vector<chat_types::Tool>> tools;  // no stage reads it
};

struct PipelineResult {
  intent::IntentClassification intent;
  std::vector<chat_types::ChatMessage> messages;
  std::vector<ImageDecision> images;
  std::vector<LocalCommand> local_commands;
  bool is_local = false;
  intent::Route route = intent::Route::RemoteOnly;
};

// Plans `ls`/`find` for local-only shell-like requests (SHELL, or SIMPLE_CODE above 0.8).
std::vector<LocalCommand> plan_local_commands(const intent::IntentClassification& classification,
                                              const std::vector<chat_types::ChatMessage>& messages,
                                              const config::ToolExecutionConfig& tool_execution);

class Pipeline {
 public:
  // Fails only when the LlmClient cannot be built.
  static error::Result<Pipeline> create(config::Config config);

  // Classify (local model, keyword fallback), route, prepare. Abandoning the call cancels the
  // local model request.
  boost::asio::awaitable<error::Result<PipelineResult>> process(PipelineInput input) const;

 private:
  Pipeline(config::Config config, llm::LlmClient client)
      : config_(std::move(config)), llm_(std::move(client)) {}

  config::Config config_;
  llm::LlmClient llm_;
};

}  // namespace vestigar::pipeline
