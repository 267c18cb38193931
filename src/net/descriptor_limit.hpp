#pragma once

// The process's open-file limit, which bounds how many connections can be open at once.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vestigar::net {

// Raises the soft open-file limit to the hard one, as far as the system allows. Returns the limit
// now in force; nothing where there is none (unlimited, or Windows, where sockets are not counted).
std::optional<std::uint64_t> raise_descriptor_limit();

// The soft open-file limit in force; nothing as above.
std::optional<std::uint64_t> descriptor_limit();

// The most client connections that `descriptors` can carry, at most `configured` and at least
// one: a fixed reserve stays with the process, and each client connection may hold an upstream
// connection as well.
std::size_t connection_cap(std::size_t configured, std::uint64_t descriptors);

}  // namespace vestigar::net
