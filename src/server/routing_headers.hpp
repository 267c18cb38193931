#pragma once

// The headers that show a client how the pipeline handled its request.

#include <cstdint>
#include <string_view>

#include "intent/intent.hpp"
#include "intent/route.hpp"
#include "net/http_types.hpp"

namespace vestigar::server {

// Who produced the answer: the local model, the remote service, or this system itself.
enum class AnsweredBy : std::uint8_t { Local, Remote, Fixed };

// "local", "remote", "fixed".
std::string_view to_string(AnsweredBy answered_by) noexcept;

// Appends x-vestigar-intent (upper-case intent), x-vestigar-route (the route's text form) and
// x-vestigar-answered-by.
void add_routing_headers(net::Headers& headers, intent::Intent intent, intent::Route route,
                         AnsweredBy answered_by);

}  // namespace vestigar::server
