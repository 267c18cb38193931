#pragma once

#include <string>
#include <string_view>

namespace vestigar::log {

// The diagnostic (debug) form of a text: double-quoted, with backslash, double quote and control
// characters escaped. Used by error debug forms and start-up records.
std::string quoted(std::string_view text);

}  // namespace vestigar::log
