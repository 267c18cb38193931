/*
 * Relays streamed chat answers from the remote service or the local model and counts them on the
 * way. stream_upstream() and stream_local() post the request and wrap the answer's body in a
 * StreamUsageTracker, which becomes the body of the client's response. Chunks are pulled from it
 * through next() or ready(), and count() sees each one before it is passed on unchanged. Both
 * methods share finished_, so the end of a stream is recorded once. A remote stream is counted
 * before it is posted, a local one when its body ends or breaks off.
 */
#include "server/stream_relay.hpp"

#include <fmt/format.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "chat_types/chat_json.hpp"
#include "log/log.hpp"
#include "net/status_reason.hpp"
#include "server/chat_target.hpp"
#include "server/header_relay.hpp"
#include "server/probe.hpp"
#include "server/request_measures.hpp"
#include "server/stream_usage_tracker.hpp"

namespace vestigar::server {
namespace {

// Whether the server cancelled the call because the client went away. Read through
// `co_await this_coro::cancellation_state`, which never throws (awaiting a coroutine would).
bool client_gone(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The event-stream head, then the target's answer headers that clients act on.
net::Response event_stream(unsigned status, const net::Headers& target_headers,
                           std::unique_ptr<net::ChunkSource> body) {
  net::Response out;
  out.status = status;
  out.headers = {{"content-type", "text/event-stream"},
                 {"cache-control", "no-cache"},
                 {"x-accel-buffering", "no"}};
  append_relayed_answer_headers(target_headers, out.headers);
  out.body = std::move(body);
  return out;
}

// The request as it is streamed to any target: usage asked for unless the client said otherwise
// (an absent include_usage asks for none, as absent stream options do).
std::string stream_body(chat_types::ChatCompletionRequest& request) {
  // Token counts come from the usage the target reports inside the stream, so the request has to
  // ask for it. This changes `request` in place.
  if (!request.stream_options) request.stream_options.emplace();
  if (!request.stream_options->include_usage) request.stream_options->include_usage = true;
  return chat_types::write_request(request);
}

}  // namespace

// on_usage_ captures `this`, so a tracker must stay at one address; the functions here hold it by
// unique_ptr. The callback reads kind_ when it runs, which lets local() set the kind after
// construction.
StreamUsageTracker::StreamUsageTracker(net::BodyStream upstream, std::string model,
                                       std::shared_ptr<SharedStats> stats,
                                       Clock::time_point stream_start)
    : upstream_(std::move(upstream)),
      model_(std::move(model)),
      stats_(std::move(stats)),
      stream_start_(stream_start),
      on_usage_([this](std::uint64_t prompt, std::uint64_t completion) {
        if (kind_ == TargetKind::Local) {
          // Held back until the stream ends, because record_local_answer() counts the request and
          // its tokens together. A later report replaces an earlier one.
          local_prompt_tokens_ = prompt;
        } else {
          stats_->record_stream_usage(model_, prompt, completion);
        }
      }) {}

// `first_chunk` was already taken from `body` by the caller, so the tracker has to hand it out
// before reading on.
std::unique_ptr<StreamUsageTracker> StreamUsageTracker::local(
    net::BodyStream body, std::string first_chunk, std::string model,
    std::shared_ptr<SharedStats> stats, Clock::time_point start, std::uint64_t estimate) {
  auto tracker = std::make_unique<StreamUsageTracker>(std::move(body), std::move(model),
                                                      std::move(stats), start);
  tracker->kind_ = TargetKind::Local;
  tracker->first_chunk_ = std::move(first_chunk);
  tracker->local_estimate_ = estimate;
  return tracker;
}

// With an estimate of 95, a reported 120 records 120; with no report, 95 is recorded.
void StreamUsageTracker::record_local_answer() {
  stats_->record_local(local_prompt_tokens_.value_or(local_estimate_));
}

// The normal end of a stream, shared by next() and ready(). Setting finished_ first makes later
// calls report the end without logging or counting again.
net::ChunkSource::Next StreamUsageTracker::complete() {
  finished_ = true;
  log::info(log::kServer, "{} complete (model={} elapsed={:.1f}s bytes={})", stream_name(), model_,
            seconds_since(stream_start_), bytes_);
  if (kind_ == TargetKind::Local) record_local_answer();
  return std::nullopt;
}

// The scanner may call on_usage_ during feed(), so a chunk's usage is recorded before the chunk is
// handed out.
void StreamUsageTracker::count(std::string_view chunk) {
  bytes_ += chunk.size();
  scanner_.feed(chunk, on_usage_);
}

// Gives a chunk, an empty optional at the end, or the failure's text. After a failure finished_ is
// set, so a further call reports a plain end.
boost::asio::awaitable<net::ChunkSource::Next> StreamUsageTracker::next() {
  while (!finished_) {
    std::expected<std::optional<std::string>, net::TransferError> chunk;
    if (first_chunk_) {
      chunk = std::move(first_chunk_);
      // A moved-from optional still holds a value; without the reset the loop would take the first
      // chunk again and not get to the upstream.
      first_chunk_.reset();
    } else {
      chunk = co_await upstream_.next();
    }
    if (!chunk) {
      finished_ = true;
      const net::TransferError& failure = chunk.error();
      // The server cancels a pending chunk when the client went away: no record, no counter.
      if (client_gone(co_await boost::asio::this_coro::cancellation_state))
        co_return std::unexpected(failure.chain());
      log::error(log::kServer,
                 "{} mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                 "timeout={}): {}",
                 stream_name(), model_, seconds_since(stream_start_), bytes_, failure.connect,
                 failure.timeout, failure.chain());
      stats_->record_stream_mid_error();
      // A local answer that broke off still counts as a local request, whereas one the client
      // abandoned returned above uncounted.
      if (kind_ == TargetKind::Local) record_local_answer();
      co_return std::unexpected(failure.chain());
    }
    if (!*chunk) co_return complete();
    // An empty chunk is not the end of the stream, so it is skipped and the next one awaited.
    if ((*chunk)->empty()) continue;
    count(**chunk);
    co_return Next(std::move(**chunk));
  }
  co_return std::nullopt;
}

// The same steps as next() without waiting. The outer optional says whether there is anything to
// report now, the inner value whether that is a chunk or the end.
std::optional<net::ChunkSource::Next> StreamUsageTracker::ready() {
  while (!finished_) {
    std::optional<std::optional<std::string>> now =
        first_chunk_ ? std::optional<std::optional<std::string>>(std::exchange(first_chunk_, {}))
                     : upstream_.ready();
    if (!now) return std::nullopt;  // waiting, or failed: next() tells which
    if (!*now) return complete();
    std::string& chunk = **now;
    if (chunk.empty()) continue;
    count(chunk);
    return std::optional<Next>(std::in_place, std::move(chunk));
  }
  // Wrapped in Next on purpose: a bare std::nullopt would mean that nothing is ready yet, not that
  // the stream is over.
  return Next(std::nullopt);
}

boost::asio::awaitable<error::Result<net::Response>> stream_upstream(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers) {
  // Counted before the call, so streams that fail to connect are included. It also has to precede
  // the move of request.model below.
  state->stats->record_stream_start(request.model);
  const Clock::time_point relay_start = Clock::now();

  const ChatTarget target = remote_target(*state, std::move(client_headers));
  std::string payload = stream_body(request);
  // Only the model and the size stay for the records: the messages would otherwise be held for
  // as long as the upstream takes to answer.
  const std::uint64_t body_bytes = message_text_bytes(request.messages);
  // The payload and the size are taken by now, so the request can be emptied.
  std::string model = std::move(request.model);
  request = chat_types::ChatCompletionRequest();
  // No deadline is passed here, unlike in stream_local().
  auto response = co_await post_chat(*state->client, target, std::move(payload), std::nullopt);
  if (!response) {
    const net::TransferError& failure = response.error();
    // The client went away while the upstream was being reached: nobody is left to tell.
    if (client_gone(co_await boost::asio::this_coro::cancellation_state)) {
      co_return std::unexpected(
          error::ProxyError::upstream("Failed to call upstream: " + failure.description));
    }
    log::error(log::kServer,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={} body={} decode={}): {} | debug: {}",
               model, seconds_since(relay_start), body_bytes, failure.connect, failure.timeout,
               failure.body, failure.decode, failure.chain(), failure.debug);
    // Runs in the background, so the error goes back without waiting for the probe's outcome.
    probe_upstream(co_await boost::asio::this_coro::executor,
                   upstream_probe_target(state->config.server.upstream_url));
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to call upstream: " + failure.description));
  }

  const unsigned status = response->head.status;
  // A status outside 200 to 299 is logged but still relayed: a 429 from the upstream reaches the
  // client as 429 with its body.
  if (status < 200 || status > 299) {
    log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={})",
               net::status_with_reason(status), model);
  }
  // The tracker's clock starts here, once the head has arrived, so its elapsed times leave out the
  // wait that relay_start covers.
  co_return event_stream(
      status, response->head.headers,
      std::make_unique<StreamUsageTracker>(std::move(response->body), std::move(model),
                                           state->stats, Clock::now()));
}

// Each failure before the first bytes comes back as an llm error with no response begun and
// nothing recorded in the statistics, which leaves the caller free to turn to the remote service.
boost::asio::awaitable<error::Result<net::Response>> stream_local(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    std::uint64_t estimate) {
  // The configured local model replaces the name the client asked for, in the payload and in the
  // tracker's log records.
  request.model = state->config.llm.model;
  const ChatTarget target = local_target(*state);
  // The model must have sent its head and its first bytes within the local time limit.
  const Clock::time_point deadline = *start_deadline(target, Clock::now());
  std::string payload = stream_body(request);
  std::string model = std::move(request.model);
  request = chat_types::ChatCompletionRequest();
  auto response = co_await post_chat(*state->client, target, std::move(payload), deadline);
  if (!response) {
    const net::TransferError& failure = response.error();
    co_return std::unexpected(
        error::ProxyError::llm(fmt::format("no answer (connect={} timeout={}): {}", failure.connect,
                                           failure.timeout, failure.chain())));
  }
  const unsigned status = response->head.status;
  // Unlike the remote path, a status outside 2xx is an error here and its body is not relayed.
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        error::ProxyError::llm("answered " + net::status_with_reason(status)));
  }

  // Nothing is sent to the client before the model produced its first bytes: until then the
  // remote service can still answer instead.
  const Clock::time_point stream_start = Clock::now();
  // The deadline is the same point in time that post_chat() was given, so a slow head leaves less
  // time for the first chunk: with a 30 s limit, a head after 20 s leaves 10 s.
  auto first = co_await next_chunk_before(response->body, deadline);
  if (!first) {
    co_return std::unexpected(
        error::ProxyError::llm("stream failed before its first byte: " + first.error().chain()));
  }
  // A clean end before any chunk also counts as a failure, so the client does not get an empty
  // stream.
  if (!*first) co_return std::unexpected(error::ProxyError::llm("stream ended without any data"));
  co_return event_stream(
      status, response->head.headers,
      StreamUsageTracker::local(std::move(response->body), std::move(**first), std::move(model),
                                state->stats, stream_start, estimate));
}

}  // namespace vestigar::server
