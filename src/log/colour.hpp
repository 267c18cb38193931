#pragma once

namespace vestigar::log {

enum class Colour { On, Off };

// Colour is on unless NO_COLOR holds a non-empty value.
Colour colour_from_environment() noexcept;

}  // namespace vestigar::log
