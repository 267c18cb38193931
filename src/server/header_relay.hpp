#pragma once

// Which headers cross the proxy. The client's end-to-end request headers go on to the upstream
// (organisation, project, session-affinity and SDK headers mean something there); the upstream
// answer headers that clients act on (retry and rate-limit signals, request ids) come back.

#include "net/http_types.hpp"

namespace vestigar::server {

// The client's request headers to send upstream, in arrival order. Left out: hop-by-hop headers
// (and every header the client's `connection` header names), `host`, `expect`,
// `accept-encoding` (the answer is relayed as it comes, so it must not come compressed), the
// headers describing the body (the proxy writes the body anew and sets its own content-type),
// pseudo-headers and the proxy's own `x-vestigar-*`. `authorization` is kept only when it consists
// of visible ASCII and tabs; a header that could break the outbound head (CR, LF, NUL) is dropped.
// The headers passed on are moved out of `client`.
net::Headers upstream_request_headers(net::Headers client);

// Appends to `out`, in the upstream's order, the upstream answer headers that clients act on:
// retry-after, retry-after-ms, x-should-retry, x-request-id, x-ratelimit-*,
// openai-processing-ms, openai-version.
void append_relayed_answer_headers(const net::Headers& upstream, net::Headers& out);

}  // namespace vestigar::server
