#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>

namespace vestigar::main {

// The parsed command line.
struct Args {
  std::string config = "vestigar.yaml";
  std::optional<std::string> log_level;  // a filter text; absent when the option was not given
};

// Parses the command line. When the process is to end here (help, version, a usage error), the
// texts are already written to `out` or `err` and the result is the exit status: 0 or 2.
std::expected<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err);

}  // namespace vestigar::main
