#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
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

// RequestStats behind its reader/writer lock. Each update holds the write lock once; counters wrap.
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
  mutable std::shared_mutex mutex_;
  RequestStats stats_;
};

// requests_processed behind its own lock.
class SharedCounter {
 public:
  void increment();
  std::uint64_t value() const;

 private:
  mutable std::shared_mutex mutex_;
  std::uint64_t value_ = 0;
};

// The GET /stats document: byte-ordered keys, sums computed now (wrapping).
std::string stats_document(const config::Config& config, std::uint64_t requests_processed,
                           const RequestStats& stats);

}  // namespace vestigar::server
