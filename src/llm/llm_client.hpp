#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_types/chat_types.hpp"
#include "config/config.hpp"
#include "error/proxy_error.hpp"
#include "net/http_client.hpp"

namespace vestigar::llm {

// One chat-completion request to the local endpoint at a time per call; shared by all requests.
class LlmClient {
 public:
  // The longest answer read from the local endpoint, error answers included; a longer one is
  // cut off. Classification answers are a few hundred bytes.
  static constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;

  // Fails with ProxyError::Config (Validation) carrying the HTTP client's error text.
  static error::Result<LlmClient> create(config::LlmConfig config);

  // Posts model, messages (system prompt first when given), temperature, top_p, stream=false.
  // Abandoning the call (terminal cancellation) cancels the request.
  boost::asio::awaitable<error::Result<chat_types::ChatCompletionResponse>> complete(
      std::vector<chat_types::ChatMessage> messages,
      std::optional<std::string> system_prompt) const;

  const config::LlmConfig& config() const noexcept { return config_; }

 private:
  LlmClient(config::LlmConfig config, std::shared_ptr<net::HttpClient> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  config::LlmConfig config_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace vestigar::llm
