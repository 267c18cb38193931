#include "server/forward.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <iterator>
#include <utility>

#include "chat_types/chat_json.hpp"
#include "log/log.hpp"
#include "server/header_relay.hpp"
#include "server/request_measures.hpp"
#include "server/token_usage.hpp"

namespace vestigar::server {
namespace {

enum class Road : std::uint8_t { Bypass, Fallback, Routed };

// The one procedure behind both forward operations; `road` selects the table's differences.
boost::asio::awaitable<error::Result<net::Response>> forward(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers, Road road) {
  std::string model = request.model;
  net::OutboundRequest outbound;
  outbound.url = state->config.server.upstream_url + "/chat/completions";
  const std::uint64_t body_bytes = road == Road::Bypass ? 0 : message_text_bytes(request.messages);
  const Clock::time_point start = Clock::now();

  outbound.body = chat_types::write_request(request);
  outbound.headers.reserve(client_headers.size() + 1);
  outbound.headers.push_back({"content-type", "application/json"});
  std::move(client_headers.begin(), client_headers.end(), std::back_inserter(outbound.headers));

  auto response = co_await state->client->post(std::move(outbound));
  if (!response) {
    const net::TransferError& failure = response.error();
    const bool client_gone = (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                             boost::asio::cancellation_type::none;
    if (road != Road::Bypass && !client_gone) {
      const float elapsed = seconds_since(start);
      log::error(log::kServer,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={}): {}",
                 model, elapsed, body_bytes, failure.connect, failure.timeout, failure.chain());
    }
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to call upstream: " + failure.description));
  }

  // Held whole before anything is relayed, so bounded; a longer answer is cut off.
  auto body = co_await response->body.read_all(state->config.server.max_response_bytes);
  if (!body) {
    co_return std::unexpected(error::ProxyError::upstream("Failed to read upstream response: " +
                                                          body.error().description));
  }

  const std::optional<ReportedUsage> usage = read_reported_usage(*body);
  const std::uint64_t prompt = usage ? usage->prompt_tokens.value_or(0) : 0;
  const std::uint64_t completion = usage ? usage->completion_tokens.value_or(0) : 0;
  if (road == Road::Bypass) {
    state->stats->record_bypass(model, prompt, completion);
  } else if (usage) {
    state->stats->record_remote(model, prompt, completion);
  }

  net::Response out;
  out.status = response->head.status;
  out.headers.push_back({"content-type", "application/json"});
  if (road == Road::Routed) {
    if (const std::string* id = net::find_header(response->head.headers, "x-request-id")) {
      out.headers.push_back({"x-vestigar-request-id", *id});
    }
  }
  append_relayed_answer_headers(response->head.headers, out.headers);
  out.body = std::move(*body);
  co_return out;
}

}  // namespace

boost::asio::awaitable<error::Result<net::Response>> forward_bypass(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers) {
  return forward(std::move(state), std::move(request), std::move(client_headers), Road::Bypass);
}

boost::asio::awaitable<error::Result<net::Response>> forward_remote(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers, ForwardForm form) {
  return forward(std::move(state), std::move(request), std::move(client_headers),
                 form == ForwardForm::Routed ? Road::Routed : Road::Fallback);
}

}  // namespace vestigar::server
