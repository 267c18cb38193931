#pragma once

#include <optional>
#include <string>

namespace vestigar::config {

// The failure of loading the configuration.
class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  // `reason` is the carried value's text, `reason_debug` its diagnostic form.
  static ConfigError file_read(std::string reason, std::string reason_debug);
  static ConfigError parse(std::string reason, std::string reason_debug);
  static ConfigError not_found(std::string message);
  static ConfigError validation(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The carried text: the system's or the reader's message, or the message itself.
  const std::string& message() const noexcept { return message_; }
  // "Failed to read configuration file: …", "Invalid configuration: …", …
  std::string display() const;
  // Kind name with the carried value's debug form in parentheses: Validation("…").
  std::string debug() const;
  // The underlying cause's text (FileRead and Parse only).
  std::optional<std::string> cause() const;

 private:
  ConfigError(Kind kind, std::string message, std::string message_debug)
      : kind_(kind), message_(std::move(message)), message_debug_(std::move(message_debug)) {}

  Kind kind_;
  std::string message_;
  std::string message_debug_;
};

}  // namespace vestigar::config
