#include "net/proxy_environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "text/ascii.hpp"

namespace vestigar::net {
namespace {

std::optional<std::string> value_of(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The value of `entry` ("NAME=value") when its name is `name`, else null.
const char* value_if_named(const char* entry, std::string_view name) {
  if (std::strncmp(entry, name.data(), name.size()) != 0 || entry[name.size()] != '=') {
    return nullptr;
  }
  return entry + name.size() + 1;
}

// An exclusion entry that surely covers `host`: "*", the host itself, or a domain it is in.
bool excluded(std::string_view host, std::string_view entry) {
  if (entry == "*") return true;
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (text::iequals_ascii(host, entry)) return true;
  return host.size() > entry.size() + 1 && host[host.size() - entry.size() - 1] == '.' &&
         text::iequals_ascii(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

ProxyVariables proxy_variables_from_environment() {
  // One pass over the environment instead of a look-up per name: this runs for every transfer.
  // Like getenv, the first entry of a name counts.
  const char* http = nullptr;
  const char* all_lower = nullptr;
  const char* all_upper = nullptr;
  const char* no_lower = nullptr;
  const char* no_upper = nullptr;
  const auto take = [](const char*& slot, const char* entry, std::string_view name) {
    if (slot == nullptr) slot = value_if_named(entry, name);
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    switch (**entry) {
      case 'h':
        take(http, *entry, "http_proxy");
        break;
      case 'a':
        take(all_lower, *entry, "all_proxy");
        break;
      case 'A':
        take(all_upper, *entry, "ALL_PROXY");
        break;
      case 'n':
        take(no_lower, *entry, "no_proxy");
        break;
      case 'N':
        take(no_upper, *entry, "NO_PROXY");
        break;
      default:
        break;
    }
  }
  ProxyVariables variables;
  variables.http_proxy = value_of(http);
  variables.all_proxy = value_of(all_lower);
  if (!variables.all_proxy) variables.all_proxy = value_of(all_upper);
  variables.no_proxy = value_of(no_lower);
  if (!variables.no_proxy) variables.no_proxy = value_of(no_upper);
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
