/*
 * Builds configuration errors that carry two texts, one to show and one for diagnostics, and
 * renders them by kind. The factories for read and parse failures take both texts from the caller;
 * the other two derive the diagnostic one by quoting the message.
 */
#include "config/config_error.hpp"

#include "log/quoted.hpp"

namespace vestigar::config {

ConfigError ConfigError::file_read(std::string reason, std::string reason_debug) {
  return ConfigError(Kind::FileRead, std::move(reason), std::move(reason_debug));
}

ConfigError ConfigError::parse(std::string reason, std::string reason_debug) {
  return ConfigError(Kind::Parse, std::move(reason), std::move(reason_debug));
}

ConfigError ConfigError::not_found(std::string message) {
  // Quoted before the return, because the message is moved from there.
  std::string debug = log::quoted(message);
  return ConfigError(Kind::NotFound, std::move(message), std::move(debug));
}

ConfigError ConfigError::validation(std::string message) {
  std::string debug = log::quoted(message);
  return ConfigError(Kind::Validation, std::move(message), std::move(debug));
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + message_;
    case Kind::Parse:
      return "Failed to parse configuration: " + message_;
    case Kind::NotFound:
      return message_;
    case Kind::Validation:
      return "Invalid configuration: " + message_;
  }
  // Reached only if kind_ holds no named enumerator.
  return message_;
}

std::string ConfigError::debug() const {
  // Indexed by the enumerator's value, so the order must match Kind: Validation is 3 and picks the
  // fourth name.
  static constexpr const char* kNames[] = {"FileRead", "Parse", "NotFound", "Validation"};
  return std::string(kNames[static_cast<int>(kind_)]) + "(" + message_debug_ + ")";
}

std::optional<std::string> ConfigError::cause() const {
  if (kind_ == Kind::FileRead || kind_ == Kind::Parse) return message_;
  return std::nullopt;
}

}  // namespace vestigar::config
