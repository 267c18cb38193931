#include "net/proxy_environment.hpp"

#include <cstdlib>

namespace vestigar::net {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An exclusion entry that surely covers `host`: "*", the host itself, or a domain it is in.
bool excluded(std::string_view host, std::string_view entry) {
  if (entry == "*") return true;
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (equal_ignoring_case(host, entry)) return true;
  return host.size() > entry.size() + 1 && host[host.size() - entry.size() - 1] == '.' &&
         equal_ignoring_case(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

ProxyVariables proxy_variables_from_environment() {
  ProxyVariables variables;
  variables.http_proxy = variable("http_proxy");
  variables.all_proxy = variable("all_proxy");
  if (!variables.all_proxy) variables.all_proxy = variable("ALL_PROXY");
  variables.no_proxy = variable("no_proxy");
  if (!variables.no_proxy) variables.no_proxy = variable("NO_PROXY");
  return variables;
}

bool proxy_may_apply(std::string_view host, const ProxyVariables& variables) {
  if (!variables.http_proxy && !variables.all_proxy) return false;
  if (!variables.no_proxy) return true;
  std::string_view list = *variables.no_proxy;
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(", ");
    if (excluded(host, list.substr(0, end))) return false;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace vestigar::net
