#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace vestigar::main {

// Installs the process-wide logger once: the filter from `filter_text`, console output, and the
// daily file when `logging.file` is set. The error is the text for the standard error stream;
// start-up ends with it.
std::expected<void, std::string> init_logging(std::string_view filter_text,
                                              const config::LoggingConfig& logging);

}  // namespace vestigar::main
