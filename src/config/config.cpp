#include "config/config.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "config/user_config_path.hpp"
#include "config/utf8.hpp"
#include "log/log.hpp"
#include "log/quoted.hpp"

namespace vestigar::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultConfigPath = "config/default.yaml";
constexpr std::uint64_t kMinResponseBytes = 1024;

// The name of an operating-system error's class, as shown in the error's debug form.
std::string_view error_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EINVAL:
      return "InvalidInput";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

ConfigError os_error(int code) {
  const std::string text = std::generic_category().message(code);
  return ConfigError::file_read(text + " (os error " + std::to_string(code) + ")",
                                "Os { code: " + std::to_string(code) +
                                    ", kind: " + std::string(error_kind(code)) +
                                    ", message: " + log::quoted(text) + " }");
}

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");  // wide names reach every file
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

std::expected<std::string, ConfigError> read_text_file(const fs::path& path) {
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  errno = 0;
  const std::unique_ptr<std::FILE, Closer> file(open_for_reading(path));
  if (!file) return std::unexpected(os_error(errno != 0 ? errno : EIO));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    errno = 0;
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, count);
    if (count < sizeof buffer) {
      // A directory opens fine on some systems and fails here with EISDIR.
      if (std::ferror(file.get())) return std::unexpected(os_error(errno != 0 ? errno : EIO));
      break;
    }
  }
  if (valid_utf8_length(text) != text.size()) {
    return std::unexpected(ConfigError::file_read(
        "stream did not contain valid UTF-8",
        "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }"));
  }
  return text;
}

// "Exists" is a successful status query with links followed; a directory exists too.
bool path_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::expected<Config, ConfigError> load_file(const fs::path& path) {
  const std::expected<std::string, ConfigError> text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  std::expected<Config, ConfigError> config = Config::from_yaml(*text);
  if (!config) return config;
  if (std::expected<void, ConfigError> valid = Config::validate(*config); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return config;
}

}  // namespace

std::expected<Config, ConfigError> Config::load(const std::string& requested_path) {
  // Once a candidate exists, its result is final: a broken file never falls back.
  if (path_exists(requested_path)) return from_file(requested_path);
  if (path_exists(kDefaultConfigPath)) {
    log::info(log::kConfig, "Using default configuration from: {}", kDefaultConfigPath);
    return from_file(kDefaultConfigPath);
  }
  if (const std::optional<fs::path> user = user_config_path(); user && path_exists(*user)) {
    log::info(log::kConfig, "Using user configuration from: {}", path_text(*user));
    return load_file(*user);
  }
  return std::unexpected(ConfigError::not_found("Configuration file not found: " + requested_path +
                                                ". Create one from config/default.yaml"));
}

std::expected<Config, ConfigError> Config::from_file(const std::string& path) {
  return load_file(path);
}

std::expected<void, ConfigError> Config::validate(const Config& config) {
  const auto broken = [](const char* message) {
    return std::unexpected(ConfigError::validation(message));
  };
  if (config.server.bind.empty()) return broken("server.bind must not be empty");
  // Below this even an ordinary error answer would be cut off.
  if (config.server.max_response_bytes < kMinResponseBytes) {
    return broken("server.max_response_bytes must be at least 1024");
  }
  // Smaller bodies cannot hold a useful chat request; the limit exists against runaway clients.
  if (config.server.max_body_bytes < 1024) {
    return broken("server.max_body_bytes must be at least 1024");
  }
  if (config.llm.endpoint.empty()) return broken("llm.endpoint must not be empty");
  // Written as two comparisons so that a NaN threshold passes, as it is neither below nor above.
  const float threshold = config.routing.confidence_threshold;
  if (threshold < 0.0f || threshold > 1.0f) {
    return broken("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  if (config.image_pipeline.max_dimension == 0) {
    return broken("image_pipeline.max_dimension must be greater than 0");
  }
  const std::uint8_t quality = config.image_pipeline.jpeg_quality;
  if (quality < 1 || quality > 100) {
    return broken("image_pipeline.jpeg_quality must be between 1 and 100");
  }
  const std::string& answers = config.routing.local_answers;
  if (answers != "fixed" && answers != "model") {
    return broken("routing.local_answers must be fixed or model");
  }
  const std::string& streams = config.routing.streams;
  if (streams != "bypass" && streams != "pipeline") {
    return broken("routing.streams must be bypass or pipeline");
  }
  // Beyond a million the cap guards nothing: descriptors run out long before.
  const std::uint32_t connections = config.server.max_connections;
  if (connections < 1 || connections > 1'000'000) {
    return broken("server.max_connections must be between 1 and 1000000");
  }
  return {};
}

}  // namespace vestigar::config
