/*
 * Checks the decision whether a proxy may apply to a host, given explicit proxy variables. Each
 * case passes its own ProxyVariables to proxy_may_apply, so the table does not read the process
 * environment. A proxy setting is needed for a true result, and a matching no_proxy entry turns it
 * back to false.
 */
#include "net/proxy_environment.hpp"

#include <gtest/gtest.h>

namespace vestigar::net {
namespace {

TEST(ProxyEnvironment, SaysWhenAProxyMayApply) {
  const struct {
    const char* name;
    ProxyVariables variables;
    const char* host;
    bool applies;
  } cases[] = {
      {"nothing set", {}, "127.0.0.1", false},
      {"http_proxy", {"http://proxy:3128", std::nullopt, std::nullopt}, "upstream", true},
      {"all_proxy", {std::nullopt, "socks5://proxy", std::nullopt}, "upstream", true},
      {"no_proxy star", {"http://proxy", std::nullopt, "*"}, "upstream", false},
      {"no_proxy names the host",
       {"http://proxy", std::nullopt, "example.com, localhost"},
       "LOCALHOST",
       false},
      {"no_proxy names its domain",
       {"http://proxy", std::nullopt, ".example.com"},
       "api.example.com",
       false},
      {"domain without the dot",
       {"http://proxy", std::nullopt, "example.com"},
       "api.example.com",
       false},
      {"a longer name is no match",
       {"http://proxy", std::nullopt, "example.com"},
       "badexample.com",
       true},
      {"no_proxy names an address",
       {"http://proxy", std::nullopt, "10.0.0.1,127.0.0.1"},
       "127.0.0.1",
       false},
      {"a range is not read: the proxy may apply",
       {"http://proxy", std::nullopt, "127.0.0.0/8"},
       "127.0.0.1",
       true},
      {"no_proxy alone", {std::nullopt, std::nullopt, "localhost"}, "upstream", false},
  };
  // Matching ignores case and the spaces after commas, and a domain match must begin at a dot:
  // example.com covers api.example.com but not badexample.com.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_may_apply(c.host, c.variables), c.applies);
  }
}

}  // namespace
}  // namespace vestigar::net
