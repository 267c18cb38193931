#include "llm/llm_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <iterator>
#include <variant>

#include "chat_types/chat_json.hpp"
#include "log/log.hpp"
#include "net/status_reason.hpp"
#include "text/charset.hpp"

namespace vestigar::llm {
namespace {

namespace asio = boost::asio;
using chat_types::ChatCompletionResponse;
using error::ProxyError;
using error::Result;

// Keeps durations representable on the steady clock however large the configured value is.
constexpr std::uint64_t kMaxTimeoutSecs = 100ull * 365 * 24 * 3600;

std::chrono::milliseconds timeout_of(const config::LlmConfig& config) {
  std::uint64_t secs = std::min(config.timeout_secs, kMaxTimeoutSecs);
  // A zero limit still has to be a limit: the transport reads zero as "none".
  return std::max(std::chrono::milliseconds(secs * 1000), std::chrono::milliseconds(1));
}

std::string body_text(const net::ResponseHead& head, std::string_view bytes) {
  std::optional<std::string> charset;
  if (const std::string* content_type = net::find_header(head.headers, "content-type")) {
    charset = text::charset_of(*content_type);
  }
  return text::decode_to_utf8(bytes, charset ? std::string_view(*charset) : "utf-8");
}

ProxyError abandoned() {
  net::TransferError error;
  error.description = "request cancelled";
  return ProxyError::http(std::move(error));
}

asio::awaitable<bool> is_abandoned() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Result<LlmClient> LlmClient::create(config::LlmConfig config) {
  net::ClientSettings settings;
  settings.timeout = timeout_of(config);
  settings.connect_timeout = std::min(settings.connect_timeout, settings.timeout);
  auto client = net::HttpClient::create(settings);
  if (!client) {
    return std::unexpected(
        ProxyError::config(config::ConfigError::validation(std::move(client.error()))));
  }
  return LlmClient(std::move(config), std::move(*client));
}

asio::awaitable<Result<ChatCompletionResponse>> LlmClient::complete(
    std::vector<chat_types::ChatMessage> messages, std::optional<std::string> system_prompt) const {
  using namespace asio::experimental::awaitable_operators;

  chat_types::ChatCompletionRequest request;
  request.model = config_.model;
  request.messages.reserve(messages.size() + 1);
  if (system_prompt) {
    chat_types::ChatMessage system;
    system.role = chat_types::Role::System;
    system.content = chat_types::MessageContent(std::move(*system_prompt));
    request.messages.push_back(std::move(system));
  }
  std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;

  // Only the content type: nothing of the client's (its authorization above all) goes to the
  // local endpoint.
  net::OutboundRequest outbound{
      .url = config_.endpoint,
      .headers = {{"content-type", "application/json"}},
      .body = chat_types::write_request(request),
  };
  // The body says it all: the records (a classifier prompt holds the whole user message) would
  // otherwise stay in this frame until the model answers.
  request = chat_types::ChatCompletionRequest();

  const std::uint64_t secs = config_.timeout_secs;
  try {
    // The head must arrive within the limit, counted from the start of sending; the transport's
    // own limit of the same length covers the whole exchange.
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout_of(config_));
    auto raced = co_await (client_->post(std::move(outbound)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (co_await is_abandoned()) co_return std::unexpected(abandoned());
    if (raced.index() == 1) {
      log::error(log::kLlm, "LLM request timeout after {}s", secs);
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("LLM request timed out after {}s", secs)));
    }
    auto& posted = std::get<0>(raced);
    if (!posted) {
      log::error(log::kLlm, "LLM request error: {}", posted.error().chain());
      co_return std::unexpected(ProxyError::http(std::move(posted.error())));
    }

    net::StreamedResponse& response = *posted;
    const unsigned status = response.head.status;
    auto body = co_await response.body.read_all(kMaxResponseBytes);
    if (co_await is_abandoned()) co_return std::unexpected(abandoned());

    if (status < 200 || status > 299) {
      std::string status_text = net::status_with_reason(status);
      std::string text = body ? body_text(response.head, *body) : std::string();
      log::error(log::kLlm, "LLM request failed: {} - {}", status_text, text);
      co_return std::unexpected(
          ProxyError::llm(fmt::format("Request failed with status {}: {}", status_text, text)));
    }
    if (!body) {
      co_return std::unexpected(
          ProxyError::llm(fmt::format("Failed to parse LLM response: {}", body.error().chain())));
    }
    auto parsed = chat_types::read_response(*body);
    if (!parsed) {
      co_return std::unexpected(
          ProxyError::llm(fmt::format("Failed to parse LLM response: {}", parsed.error().message)));
    }
    co_return std::move(*parsed);
  } catch (const std::exception& e) {
    // Asio reports an operation started after the caller abandoned the call by throwing.
    net::TransferError error;
    error.description = e.what();
    co_return std::unexpected(ProxyError::http(std::move(error)));
  }
}

}  // namespace vestigar::llm
