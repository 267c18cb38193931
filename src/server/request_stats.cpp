/*
 * Counts requests and tokens in shards and renders the sums as JSON. Each record method goes
 * through update(), which changes the calling thread's shard under that shard's lock. snapshot()
 * adds the shards into one plain RequestStats, which stats_document() can then write without
 * locking. A streamed answer from the remote service is counted in two steps, its start and later
 * any reported usage, so stream requests can run ahead of stream tokens.
 */
#include "server/request_stats.hpp"

#include <mutex>

#include "chat_types/json_writer.hpp"
#include "log/thread_number.hpp"

namespace vestigar::server {
namespace {

// Counters wrap on overflow: unsigned arithmetic does exactly that.
ModelStats& entry(RequestStats& stats, std::string_view model) {
  // The map's transparent comparison looks up the string_view directly; a std::string is built
  // just for a model new to this table. The returned reference stays valid across later
  // insertions, but for a shard it may be used only under the lock.
  auto it = stats.per_model.find(model);
  if (it == stats.per_model.end())
    it = stats.per_model.emplace(std::string(model), ModelStats{}).first;
  return it->second;
}

// A whole forward's usage: the same counters for bypassed and routed forwards.
void add_forward(RequestStats& stats, std::string_view model, std::uint64_t prompt,
                 std::uint64_t completion) {
  // Bypassed forwards add their tokens to the remote totals, though their requests are counted
  // apart. A bypass with 10 prompt and 5 completion tokens raises bypass_requests by 1,
  // remote_input_tokens by 10 and remote_output_tokens by 5, and leaves remote_requests alone.
  stats.remote_input_tokens += prompt;
  stats.remote_output_tokens += completion;
  ModelStats& m = entry(stats, model);
  m.requests += 1;
  m.input_tokens += prompt;
  m.output_tokens += completion;
}

}  // namespace

// The template is private and its callers are the members below, so it can be defined here.
// `update` runs with the mutex held and must not call a record method or snapshot(): the mutex is
// not recursive.
template <typename Update>
void SharedStats::update(Update&& update) {
  // Thread numbers 3 and 19 both land in shard 3, so the lock guards against other writers as well
  // as against snapshot().
  Shard& shard = shards_[log::thread_number() % kShards];
  std::lock_guard lock(shard.mutex);
  update(shard.stats);
}

// The value need not be an estimate: StreamUsageTracker passes the prompt tokens the local model
// reported when it has them.
void SharedStats::record_local(std::uint64_t estimate) {
  update([&](RequestStats& stats) {
    stats.local_requests += 1;
    stats.local_input_tokens_estimated += estimate;
  });
}

void SharedStats::record_bypass(std::string_view model, std::uint64_t prompt,
                                std::uint64_t completion) {
  update([&](RequestStats& stats) {
    stats.bypass_requests += 1;
    add_forward(stats, model, prompt, completion);
  });
}

void SharedStats::record_remote(std::string_view model, std::uint64_t prompt,
                                std::uint64_t completion) {
  update([&](RequestStats& stats) {
    stats.remote_requests += 1;
    add_forward(stats, model, prompt, completion);
  });
}

// Raises the model's stream_requests but not its `requests`, which covers bypassed and routed
// forwards.
void SharedStats::record_stream_start(std::string_view model) {
  update([&](RequestStats& stats) {
    stats.stream_requests += 1;
    entry(stats, model).stream_requests += 1;
  });
}

// Adds tokens without touching a request count, since record_stream_start() has already counted
// the stream.
void SharedStats::record_stream_usage(std::string_view model, std::uint64_t prompt,
                                      std::uint64_t completion) {
  update([&](RequestStats& stats) {
    stats.stream_input_tokens += prompt;
    stats.stream_output_tokens += completion;
    ModelStats& m = entry(stats, model);
    m.input_tokens += prompt;
    m.output_tokens += completion;
  });
}

void SharedStats::record_stream_mid_error() {
  update([](RequestStats& stats) { stats.stream_mid_errors += 1; });
}

// Shards are locked one at a time, so the result is not one instant: an update to a shard already
// visited is missed while a later one to a shard still ahead is included. A single update lies
// within one shard and is seen whole or not at all.
RequestStats SharedStats::snapshot() const {
  // A counter added to RequestStats or ModelStats also needs its own line in this sum, or it reads
  // 0 in the document.
  RequestStats total;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    const RequestStats& s = shard.stats;
    total.local_requests += s.local_requests;
    total.local_input_tokens_estimated += s.local_input_tokens_estimated;
    total.remote_requests += s.remote_requests;
    total.remote_input_tokens += s.remote_input_tokens;
    total.remote_output_tokens += s.remote_output_tokens;
    total.stream_requests += s.stream_requests;
    total.stream_input_tokens += s.stream_input_tokens;
    total.stream_output_tokens += s.stream_output_tokens;
    total.bypass_requests += s.bypass_requests;
    total.stream_mid_errors += s.stream_mid_errors;
    for (const auto& [model, m] : s.per_model) {
      // A model used by several threads has an entry in several shards; 2 requests in one and 3 in
      // another become 5 here.
      ModelStats& sum = entry(total, model);
      sum.requests += m.requests;
      sum.input_tokens += m.input_tokens;
      sum.output_tokens += m.output_tokens;
      sum.stream_requests += m.stream_requests;
    }
  }
  return total;
}

std::string stats_document(const config::Config& config, std::uint64_t requests_processed,
                           const RequestStats& s) {
  chat_types::JsonWriter json;
  json.begin_object();
  // The keys are written in byte order by hand, here and in the nested objects, so a new key has
  // to go in its sorted place.
  json.key("image_pipeline_enabled").boolean(config.image_pipeline.enabled);
  json.key("local")
      .begin_object()
      .key("input_tokens_estimated")
      .uint(s.local_input_tokens_estimated)
      .key("requests")
      .uint(s.local_requests)
      .end_object();
  json.key("local_llm").string(config.llm.endpoint);
  json.key("per_model").begin_object();
  for (const auto& [model, m] : s.per_model) {  // std::map orders names by bytes
    json.key(model)
        .begin_object()
        .key("input_tokens")
        .uint(m.input_tokens)
        .key("output_tokens")
        .uint(m.output_tokens)
        .key("requests")
        .uint(m.requests)
        .key("stream_requests")
        .uint(m.stream_requests)
        .key("total_tokens")
        .uint(m.input_tokens + m.output_tokens)
        .end_object();
  }
  json.end_object();
  // Bypassed tokens are already inside the remote figures, and local estimates stay out. With 100
  // remote and 40 streamed input tokens the total is 140.
  const std::uint64_t total_input = s.stream_input_tokens + s.remote_input_tokens;
  const std::uint64_t total_output = s.stream_output_tokens + s.remote_output_tokens;
  json.key("remote")
      .begin_object()
      .key("bypass_requests")
      .uint(s.bypass_requests)
      .key("input_tokens")
      .uint(s.remote_input_tokens)
      .key("output_tokens")
      .uint(s.remote_output_tokens)
      .key("requests")
      .uint(s.remote_requests)
      .key("stream_input_tokens")
      .uint(s.stream_input_tokens)
      .key("stream_mid_errors")
      .uint(s.stream_mid_errors)
      .key("stream_output_tokens")
      .uint(s.stream_output_tokens)
      .key("stream_requests")
      .uint(s.stream_requests)
      .key("total_input_tokens")
      .uint(total_input)
      .key("total_output_tokens")
      .uint(total_output)
      .key("total_tokens")
      .uint(total_input + total_output)
      .end_object();
  json.key("requests_processed").uint(requests_processed);
  json.key("tool_execution_enabled").boolean(config.tool_execution.enabled);
  json.key("upstream").string(config.server.upstream_url);
  json.end_object();
  return json.take();
}

}  // namespace vestigar::server
