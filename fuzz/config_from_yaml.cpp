// libFuzzer target: the configuration reader on arbitrary text. Any text gives a configuration or
// a Parse error with a message; an accepted configuration goes through validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vestigar::config::Config;
  using vestigar::config::ConfigError;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = Config::from_yaml(text);
  if (!config) {
    if (config.error().kind() != ConfigError::Kind::Parse || config.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  const auto valid = Config::validate(*config);
  if (!valid && valid.error().kind() != ConfigError::Kind::Validation) std::abort();
  return 0;
}
