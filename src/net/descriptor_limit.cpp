#include "net/descriptor_limit.hpp"

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace vestigar::net {
namespace {

// Standard streams, the log file, the listening socket, the event loops' and the outbound
// client's own descriptors, name resolution and the connection to the local model.
constexpr std::uint64_t kReserved = 64;

}  // namespace

std::optional<std::uint64_t> descriptor_limit() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
#endif
}

std::optional<std::uint64_t> raise_descriptor_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    // An unlimited hard limit may be refused (Linux caps it at fs.nr_open): keep the soft one.
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
  return descriptor_limit();
}

std::size_t connection_cap(std::size_t configured, std::uint64_t descriptors) {
  const std::uint64_t budget = descriptors > kReserved ? (descriptors - kReserved) / 2 : 0;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(configured, budget)));
}

}  // namespace vestigar::net
