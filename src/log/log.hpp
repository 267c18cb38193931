#pragma once

// The process-wide logging facade. Modules emit records with a level, a target and a message;
// before a logger is installed every record is dropped without being formatted.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace vestigar::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Targets of this system's modules.
inline constexpr std::string_view kStartup = "vestigar";
inline constexpr std::string_view kConfig = "vestigar::config";
inline constexpr std::string_view kServer = "vestigar::server";
inline constexpr std::string_view kPipeline = "vestigar::pipeline";
inline constexpr std::string_view kIntent = "vestigar::intent";
inline constexpr std::string_view kLlm = "vestigar::llm";

// A filter plus outputs. Implementations take concurrent calls from every thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // Called only for records that passed `enabled`.
  virtual void write(Level level, std::string_view target, std::string_view message) noexcept = 0;
};

// Installs the process-wide logger; false when one is installed already (it stays).
bool install(std::unique_ptr<Logger> logger);

// Test hook: every record of every level also goes to `capture` until it is reset to nullptr.
void set_capture(Logger* capture) noexcept;

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;  // filtered records cost no formatting
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace vestigar::log
