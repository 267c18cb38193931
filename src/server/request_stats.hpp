#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace vestigar::server {

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
};

struct RequestStats {
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t stream_input_tokens = 0;
  std::uint64_t stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::map<std::string, ModelStats, std::less<>> per_model;  // ordered by bytes
};

// RequestStats kept in one shard per thread (by thread number, so a few threads may share one):
// an update locks only its own shard, which no other worker touches, and a snapshot adds the
// shards up. Counters are exact and wrap.
class SharedStats {
 public:
  void record_local(std::uint64_t estimate);
  void record_bypass(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_stream_start(std::string_view model);
  void record_stream_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_stream_mid_error();

  RequestStats snapshot() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    RequestStats stats;
  };
  // Runs `update` on the calling thread's shard under its lock.
  template <typename Update>
  void update(Update&& update);

  std::array<Shard, kShards> shards_;
};

// requests_processed: one atomic counter (wraps).
class SharedCounter {
 public:
  void increment() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The GET /stats document: byte-ordered keys, sums computed now (wrapping).
std::string stats_document(const config::Config& config, std::uint64_t requests_processed,
                           const RequestStats& stats);

}  // namespace vestigar::server
