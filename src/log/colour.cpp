/*
 * Reads the environment on each call, so an empty NO_COLOR counts as unset.
 */
#include "log/colour.hpp"

#include <cstdlib>

namespace vestigar::log {

Colour colour_from_environment() noexcept {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? Colour::Off : Colour::On;
}

}  // namespace vestigar::log
