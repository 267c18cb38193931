#include "server/chat_handler.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "chat_types/chat_json.hpp"
#include "chat_types/json_writer.hpp"
#include "error/proxy_error.hpp"
#include "intent/intent.hpp"
#include "intent/route.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/forward.hpp"
#include "server/header_relay.hpp"
#include "server/stream_relay.hpp"
#include "text/ascii.hpp"

namespace vestigar::server {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// application/json, or any type whose subtype ends in "+json"; parameters are ignored.
bool is_json_content_type(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view media = *value;
  media = text::trim_blanks(media.substr(0, media.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (text::iequals_ascii(type, "application") && text::iequals_ascii(subtype, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  return subtype.size() > kSuffix.size() &&
         text::iequals_ascii(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

net::Response plain_text(unsigned status, std::string body) {
  net::Response response;
  response.status = status;
  response.headers.push_back({"content-type", std::string(kPlainText)});
  response.body = std::move(body);
  return response;
}

net::Response json_answer(std::string body) {
  net::Response response;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

net::Response error_answer(const error::ProxyError& failure) {
  error::ErrorResponse answer = error::to_error_response(failure);
  net::Response response;
  response.status = answer.status;
  response.headers.push_back({"content-type", std::move(answer.content_type)});
  response.body = std::move(answer.body);
  return response;
}

bool bypass_requested(const net::Request& request) {
  const std::string* value = request.header("x-vestigar-bypass");
  return value != nullptr && text::iequals_ascii(*value, "true");
}

// Per message, the text's byte length divided by 4, rounded down on its own.
std::uint64_t input_estimate(const std::vector<chat_types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const chat_types::ChatMessage& message : messages) {
    total += message.content.text().size() / 4;
  }
  return total;
}

std::string local_answer(std::string_view model, std::uint64_t estimate) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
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
      .string("Task handled locally by VESTIGAR.")
      .key("role")
      .string("assistant")
      .end_object()
      .end_object()
      .end_array()
      .key("created")
      .uint(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()))
      .key("id")
      .string("vestigar-local")
      .key("model")
      .string(model)
      .key("object")
      .string("chat.completion")
      .key("usage")
      .begin_object()
      .key("completion_tokens")
      .uint(8)
      .key("prompt_tokens")
      .uint(estimate)
      .key("total_tokens")
      .uint(estimate + 8)
      .end_object()
      .end_object();
  return json.take();
}

constexpr std::string_view kCacheAnswer =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

boost::asio::awaitable<error::Result<net::Response>> route_request(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers, bool bypass) {
  if (request.stream.value_or(false)) {
    co_return co_await stream_upstream(std::move(state), std::move(request),
                                       std::move(client_headers));
  }
  if (bypass) {
    co_return co_await forward_bypass(std::move(state), std::move(request),
                                      std::move(client_headers));
  }

  pipeline::PipelineInput input;
  input.messages = request.messages;
  auto processed = co_await state->pipeline.process(std::move(input));
  if (!processed) {
    log::error(log::kServer, "Pipeline error: {}", processed.error().text());
    co_return co_await forward_remote(std::move(state), std::move(request),
                                      std::move(client_headers), ForwardForm::Fallback);
  }

  pipeline::PipelineResult& result = *processed;
  log::info(log::kServer, "Intent: {}, Route: {}, Local: {}",
            intent::to_string(result.intent.intent), intent::to_string(result.route),
            result.is_local);
  switch (result.route) {
    case intent::Route::LocalOnly: {
      if (!result.local_commands.empty()) {
        log::info(log::kServer, "Pre-executing {} local commands", result.local_commands.size());
      }
      const std::uint64_t estimate = input_estimate(request.messages);
      state->stats->record_local(estimate);
      co_return json_answer(local_answer(state->config.llm.model, estimate));
    }
    case intent::Route::Cached:
      co_return json_answer(std::string(kCacheAnswer));
    case intent::Route::LocalThenRemote:
    case intent::Route::RemoteOnly:
      break;
  }
  request.messages = std::move(result.messages);
  co_return co_await forward_remote(std::move(state), std::move(request), std::move(client_headers),
                                    ForwardForm::Routed);
}

}  // namespace

boost::asio::awaitable<net::Response> handle_chat_completions(
    std::shared_ptr<const ServerState> state, net::Request request) {
  if (!is_json_content_type(request.header("content-type"))) {
    co_return plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  switch (request.body_status) {
    case net::Request::BodyStatus::TooLarge:
      co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    case net::Request::BodyStatus::Failed:
      co_return plain_text(400, "Failed to buffer the request body: " + request.body_error);
    case net::Request::BodyStatus::Complete:
      break;
  }
  auto chat = chat_types::read_request(request.body);
  if (!chat) {
    if (chat.error().kind == chat_types::ReadError::Kind::Syntax) {
      co_return plain_text(400,
                           "Failed to parse the request body as JSON: " + chat.error().message);
    }
    co_return plain_text(
        422, "Failed to deserialize the JSON body into the target type: " + chat.error().message);
  }

  net::Headers client_headers = upstream_request_headers(request.headers);
  state->requests_processed->increment();
  const bool bypass = bypass_requested(request);
  const bool stream = chat->stream.value_or(false);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            chat->model, chat->messages.size(), stream, bypass);

  auto answer =
      co_await route_request(std::move(state), std::move(*chat), std::move(client_headers), bypass);
  if (!answer) co_return error_answer(answer.error());
  co_return std::move(*answer);
}

}  // namespace vestigar::server
