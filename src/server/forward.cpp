/*
 * Sends a chat request to the remote service or the local model, waits for the whole answer and
 * turns it into the client's response. The public functions each pick a target and a Road and hand
 * over to `forward`, which serialises, posts, reads the body, counts tokens and builds the
 * response. Counting in state->stats comes after the complete body has been read, so a failed
 * transfer leaves the counters as they were. Failures on the local road become ProxyError::llm,
 * the others ProxyError::upstream.
 */
#include "server/forward.hpp"

#include <fmt/format.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "chat_types/chat_json.hpp"
#include "log/log.hpp"
#include "net/status_reason.hpp"
#include "server/chat_target.hpp"
#include "server/header_relay.hpp"
#include "server/request_measures.hpp"
#include "server/token_usage.hpp"

namespace vestigar::server {
namespace {

// Fallback and Routed differ only in the extra request id header on the answer. Both measure the
// message text for the failure log, which Bypass and Local do not write.
enum class Road : std::uint8_t { Bypass, Fallback, Routed, Local };

// The one procedure behind every whole-answer forward; `road` selects the differences. The local
// road fails, without a record of its own, whenever the client got nothing usable: the caller
// then answers through the remote service.
boost::asio::awaitable<error::Result<net::Response>> forward(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    ChatTarget target, Road road, std::uint64_t local_estimate = 0) {
  const bool local = road == Road::Local;
  if (local) request.model = state->config.llm.model;
  // Copied after the local replacement and before `request` is cleared below, because the log and
  // the counters still need the name that was really sent.
  std::string model = request.model;
  const bool measured = road == Road::Fallback || road == Road::Routed;
  // Has to be measured while the messages still exist; the roads that never log it skip the work.
  const std::uint64_t body_bytes = measured ? message_text_bytes(request.messages) : 0;
  const Clock::time_point start = Clock::now();

  // Counted from before serialisation, so writing the payload already uses up part of the limit.
  const std::optional<Clock::time_point> deadline = start_deadline(target, start);
  std::string payload = chat_types::write_request(request);
  // From here on the payload says it all: the records would stay in this frame while the target
  // answers.
  request = chat_types::ChatCompletionRequest();
  auto response = co_await post_chat(*state->client, target, std::move(payload), deadline);
  if (!response) {
    const net::TransferError& failure = response.error();
    if (local) {
      co_return std::unexpected(
          error::ProxyError::llm(fmt::format("no answer (connect={} timeout={}): {}",
                                             failure.connect, failure.timeout, failure.chain())));
    }
    // A transfer also fails when the call itself was cancelled. That is no upstream fault, so it
    // is kept out of the error log, though the error is still returned.
    const bool client_gone = (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                             boost::asio::cancellation_type::none;
    if (measured && !client_gone) {
      const float elapsed = seconds_since(start);
      log::error(log::kServer,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={}): {}",
                 model, elapsed, body_bytes, failure.connect, failure.timeout, failure.chain());
    }
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to call upstream: " + failure.description));
  }

  const unsigned status = response->head.status;
  // A local 404 or 302 becomes an error so that the caller can turn to the remote service. On the
  // other roads any status passes through, so a remote 429 reaches the client with its body.
  if (local && (status < 200 || status > 299)) {
    co_return std::unexpected(
        error::ProxyError::llm("answered " + net::status_with_reason(status)));
  }

  // Held whole before anything is relayed, so bounded; a longer answer is cut off.
  const std::size_t max_bytes = state->config.server.max_response_bytes;
  std::expected<std::string, net::TransferError> body;
  // This is the same deadline the head had: with a limit of 30 s and a head after 20 s, the body
  // has 10 s left.
  if (deadline) {
    body = co_await read_all_before(response->body, *deadline, max_bytes);
  } else {
    body = co_await response->body.read_all(max_bytes);
  }
  if (!body) {
    if (local) {
      co_return std::unexpected(
          error::ProxyError::llm("answer cut after its head: " + body.error().chain()));
    }
    co_return std::unexpected(error::ProxyError::upstream("Failed to read upstream response: " +
                                                          body.error().description));
  }

  // Must be read before the body is moved into the response. A count missing from the report
  // becomes 0.
  const std::optional<ReportedUsage> usage = read_reported_usage(*body);
  const std::uint64_t prompt = usage ? usage->prompt_tokens.value_or(0) : 0;
  const std::uint64_t completion = usage ? usage->completion_tokens.value_or(0) : 0;
  switch (road) {
    case Road::Bypass:
      // Recorded even when the answer reports no usage, then with zero tokens.
      state->stats->record_bypass(model, prompt, completion);
      break;
    // The test is for presence, not size: a reported count of 0 is recorded as 0 and does not fall
    // back to the estimate.
    case Road::Local:
      // The model's own count of the input when it reports one, the estimate otherwise.
      state->stats->record_local(usage && usage->prompt_tokens ? *usage->prompt_tokens
                                                               : local_estimate);
      break;
    case Road::Fallback:
    case Road::Routed:
      // Without a usage report nothing is recorded for these two roads.
      if (usage) state->stats->record_remote(model, prompt, completion);
      break;
  }

  net::Response out;
  out.status = status;
  out.headers.push_back({"content-type", "application/json"});
  if (road == Road::Routed) {
    // Comes in addition to x-request-id itself, which append_relayed_answer_headers copies on
    // every road.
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
  // The target is built first because it reads *state, and the next statement moves `state` away.
  // The wrappers are no coroutines themselves; `forward` takes its arguments by value, so they
  // live in its own frame.
  ChatTarget target = remote_target(*state, std::move(client_headers));
  return forward(std::move(state), std::move(request), std::move(target), Road::Bypass);
}

boost::asio::awaitable<error::Result<net::Response>> forward_remote(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers, ForwardForm form) {
  ChatTarget target = remote_target(*state, std::move(client_headers));
  return forward(std::move(state), std::move(request), std::move(target),
                 form == ForwardForm::Routed ? Road::Routed : Road::Fallback);
}

boost::asio::awaitable<error::Result<net::Response>> forward_local(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    std::uint64_t estimate) {
  ChatTarget target = local_target(*state);
  return forward(std::move(state), std::move(request), std::move(target), Road::Local, estimate);
}

}  // namespace vestigar::server
