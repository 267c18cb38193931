#pragma once

// Whether libcurl would send a plain http:// transfer through a proxy, judged from the same
// environment variables it reads: `http_proxy` (lower case only), `all_proxy` / `ALL_PROXY`, and
// the exclusions in `no_proxy` / `NO_PROXY`. The judgement may say "a proxy applies" where
// libcurl would go direct (CIDR ranges and other exclusion forms are not read), never the
// reverse: such transfers simply stay on libcurl.

#include <optional>
#include <string>
#include <string_view>

namespace vestigar::net {

struct ProxyVariables {
  std::optional<std::string> http_proxy;
  std::optional<std::string> all_proxy;
  std::optional<std::string> no_proxy;
};

// The variables as the process sees them now.
ProxyVariables proxy_variables_from_environment();

// True when a proxy may apply to a plain http:// transfer to `host` (a name or an address,
// IPv6 without brackets).
bool proxy_may_apply(std::string_view host, const ProxyVariables& variables);

}  // namespace vestigar::net
