#pragma once

#include <memory>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "pipeline/pipeline.hpp"
#include "server/request_stats.hpp"

namespace vestigar::server {

// Shared by every handler for the life of the process; read-only apart from the two counters.
struct ServerState {
  config::Config config;
  pipeline::Pipeline pipeline;
  std::shared_ptr<net::HttpClient> client;  // the upstream connection pool
  std::shared_ptr<SharedCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
};

}  // namespace vestigar::server
