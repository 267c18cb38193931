#pragma once

#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "intent/intent.hpp"

namespace vestigar::intent {

enum class Route : std::uint8_t { LocalOnly, LocalThenRemote, RemoteOnly, Cached };

// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view to_string(Route route) noexcept;

// The routing rules; writes exactly one debug record (target vestigar::intent) per decision.
Route decide_route(const IntentClassification& classification,
                   const config::RoutingConfig& routing);

}  // namespace vestigar::intent
