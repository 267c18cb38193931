#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "server/request_stats.hpp"
#include "server/token_usage.hpp"

namespace vestigar::server {

// The body of a streamed answer: each upstream chunk is passed on unchanged as it arrives, and
// the usage reported in its "data: " lines is counted on the side. The next upstream chunk is
// pulled only when the client side asks for the next chunk. Dropping the tracker drops the
// upstream body, which cancels the transfer; nothing is logged or counted then.
class StreamUsageTracker final : public net::ChunkSource {
 public:
  StreamUsageTracker(net::BodyStream upstream, std::string model,
                     std::shared_ptr<SharedStats> stats,
                     std::chrono::steady_clock::time_point stream_start);

  boost::asio::awaitable<Next> next() override;

  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  net::BodyStream upstream_;
  std::string model_;
  std::shared_ptr<SharedStats> stats_;
  std::chrono::steady_clock::time_point stream_start_;
  SseUsageScanner scanner_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

}  // namespace vestigar::server
