#include "server/stream_relay.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <iterator>
#include <utility>

#include "chat_types/chat_json.hpp"
#include "log/log.hpp"
#include "net/status_reason.hpp"
#include "server/header_relay.hpp"
#include "server/probe.hpp"
#include "server/request_measures.hpp"
#include "server/stream_usage_tracker.hpp"

namespace vestigar::server {

StreamUsageTracker::StreamUsageTracker(net::BodyStream upstream, std::string model,
                                       std::shared_ptr<SharedStats> stats,
                                       Clock::time_point stream_start)
    : upstream_(std::move(upstream)),
      model_(std::move(model)),
      stats_(std::move(stats)),
      stream_start_(stream_start) {}

boost::asio::awaitable<net::ChunkSource::Next> StreamUsageTracker::next() {
  while (!finished_) {
    auto chunk = co_await upstream_.next();
    if (!chunk) {
      finished_ = true;
      const net::TransferError& failure = chunk.error();
      // The server cancels a pending chunk when the client went away: no record, no counter.
      if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
          boost::asio::cancellation_type::none) {
        co_return std::unexpected(failure.chain());
      }
      log::error(log::kServer,
                 "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                 "timeout={}): {}",
                 model_, seconds_since(stream_start_), bytes_, failure.connect, failure.timeout,
                 failure.chain());
      stats_->record_stream_mid_error();
      co_return std::unexpected(failure.chain());
    }
    if (!*chunk) {
      finished_ = true;
      log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                seconds_since(stream_start_), bytes_);
      co_return std::nullopt;
    }
    std::string& bytes = **chunk;
    if (bytes.empty()) continue;
    bytes_ += bytes.size();
    scanner_.feed(bytes, [this](std::uint64_t prompt, std::uint64_t completion) {
      stats_->record_stream_usage(model_, prompt, completion);
    });
    co_return std::move(bytes);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<error::Result<net::Response>> stream_upstream(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers) {
  state->stats->record_stream_start(request.model);
  const Clock::time_point relay_start = Clock::now();

  const std::string& upstream_url = state->config.server.upstream_url;
  net::OutboundRequest outbound;
  outbound.url = upstream_url + "/chat/completions";
  if (!request.stream_options) request.stream_options = chat_types::StreamOptions{true};
  outbound.body = chat_types::write_request(request);
  outbound.headers.reserve(client_headers.size() + 1);
  outbound.headers.push_back({"content-type", "application/json"});
  std::move(client_headers.begin(), client_headers.end(), std::back_inserter(outbound.headers));

  auto response = co_await state->client->post(std::move(outbound));
  if (!response) {
    const net::TransferError& failure = response.error();
    // The client went away while the upstream was being reached: nobody is left to tell.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
        boost::asio::cancellation_type::none) {
      co_return std::unexpected(
          error::ProxyError::upstream("Failed to call upstream: " + failure.description));
    }
    log::error(log::kServer,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={} body={} decode={}): {} | debug: {}",
               request.model, seconds_since(relay_start), message_text_bytes(request.messages),
               failure.connect, failure.timeout, failure.body, failure.decode, failure.chain(),
               failure.debug);
    probe_upstream(co_await boost::asio::this_coro::executor, upstream_probe_target(upstream_url));
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to call upstream: " + failure.description));
  }

  const unsigned status = response->head.status;
  if (status < 200 || status > 299) {
    log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={})",
               net::status_with_reason(status), request.model);
  }

  net::Response out;
  out.status = status;
  out.headers = {{"content-type", "text/event-stream"},
                 {"cache-control", "no-cache"},
                 {"x-accel-buffering", "no"}};
  append_relayed_answer_headers(response->head.headers, out.headers);
  out.body = std::make_unique<StreamUsageTracker>(
      std::move(response->body), std::move(request.model), state->stats, Clock::now());
  co_return out;
}

}  // namespace vestigar::server
