#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "server/chat_target.hpp"
#include "server/request_stats.hpp"
#include "server/token_usage.hpp"

namespace vestigar::server {

// The body of a streamed answer: each chunk of the target's body is passed on unchanged as it
// arrives, and the usage reported in its "data: " lines is counted on the side. The next chunk
// is pulled only when the client side asks for the next chunk. Dropping the tracker drops the
// target's body, which cancels the transfer; nothing is logged or counted then.
//
// Remote streams count every usage line into the stream counters of `model`. Local streams count
// once, at their end, into the local counters: the last reported prompt tokens, else the
// estimate.
class StreamUsageTracker final : public net::ChunkSource {
 public:
  StreamUsageTracker(net::BodyStream upstream, std::string model,
                     std::shared_ptr<SharedStats> stats,
                     std::chrono::steady_clock::time_point stream_start);
  // on_usage_ points back at the tracker.
  StreamUsageTracker(const StreamUsageTracker&) = delete;
  StreamUsageTracker& operator=(const StreamUsageTracker&) = delete;

  // A local stream whose first chunk was already taken from `body` (to be sure that the model
  // answers before the client is told anything).
  static std::unique_ptr<StreamUsageTracker> local(net::BodyStream body, std::string first_chunk,
                                                   std::string model,
                                                   std::shared_ptr<SharedStats> stats,
                                                   std::chrono::steady_clock::time_point start,
                                                   std::uint64_t estimate);

  boost::asio::awaitable<Next> next() override;
  std::optional<Next> ready() override;

  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  void record_local_answer();
  std::string_view stream_name() const noexcept {
    return kind_ == TargetKind::Local ? "Local stream" : "Stream";
  }
  // The clean end: logged, and counted for a local stream.
  Next complete();
  // `chunk` counted on its way to the client.
  void count(std::string_view chunk);

  net::BodyStream upstream_;
  std::string model_;
  std::shared_ptr<SharedStats> stats_;
  std::chrono::steady_clock::time_point stream_start_;
  SseUsageScanner scanner_;
  SseUsageScanner::OnUsage on_usage_;  // built once, not for every chunk
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  TargetKind kind_ = TargetKind::Remote;
  std::optional<std::string> first_chunk_;
  std::uint64_t local_estimate_ = 0;
  std::optional<std::uint64_t> local_prompt_tokens_;
};

}  // namespace vestigar::server
