#pragma once

// The configuration record tree. Member initialisers are the section defaults: what a document
// without that section yields. Three lists have a different key default (empty) when their section
// is present but the key is not; the loader applies that rule.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"

namespace vestigar::config {

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = "https://api.openai.com/v1";
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;  // no effect
  // The largest whole (non-streamed) upstream answer held in memory; a longer one is cut off.
  std::uint64_t max_response_bytes = 32 * 1024 * 1024;
  // Larger request bodies are refused with 413.
  std::uint64_t max_body_bytes = 2097152;
  // Client connections served at once; the server lowers it to fit the open-file limit.
  std::uint32_t max_connections = 1024;

  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = "http://127.0.0.1:8081/v1/chat/completions";
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;  // no effect
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;     // no effect
  float repeat_penalty = 1.1f;  // no effect
  std::uint64_t timeout_secs = 30;

  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents{"SHELL", "META"};  // key default: empty
  std::vector<std::string> remote_only_intents{"ARCHITECTURE",
                                               "EXPLORATION"};  // key default: empty
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  // Who answers local routes: "fixed" (the fixed local answer) or "model" (the local model, with
  // the remote service as fallback). Held as written; validation refuses other texts.
  std::string local_answers = "fixed";
  // Streamed requests: "bypass" (straight to the remote relay) or "pipeline" (routed like whole
  // ones).
  std::string streams = "bypass";

  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;  // no effect
  std::uint64_t max_diff_hunks = 10;      // no effect
  bool include_file_sizes = true;         // no effect
  bool include_timestamps = false;        // no effect

  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;             // validated only
  std::uint8_t jpeg_quality = 75;                 // validated only
  bool strip_metadata = true;                     // no effect
  std::string ocr_engine = "tesseract";           // no effect
  float ocr_fallback_threshold = 0.3f;            // no effect
  std::uint32_t vision_caption_max_tokens = 128;  // no effect
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories{"assets", "icons",  "images",
                                               "img",    "static", "public"};

  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands{"ls",   "find", "grep",   "wc",    "cat", "head",
                                            "tail", "git",  "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;                   // no effect
  std::uint64_t max_output_bytes = 65536;                   // no effect
  std::vector<std::string> require_confirmation_for{"rm"};  // key default: empty

  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {  // no key has an effect
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/vestigar";

  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";  // no effect
  std::optional<std::string> file;
  bool include_request_id = true;  // no effect

  bool operator==(const LoggingConfig&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;

  // Finds, reads, maps and validates the configuration (requested path, then the fallbacks).
  static std::expected<Config, ConfigError> load(const std::string& requested_path);
  // Reads, maps and validates one file.
  static std::expected<Config, ConfigError> from_file(const std::string& path);
  // Maps YAML text onto a Config (no validation). Errors are `Parse` errors.
  static std::expected<Config, ConfigError> from_yaml(std::string_view text);
  // The validation rules, first broken rule wins.
  static std::expected<void, ConfigError> validate(const Config& config);

  // Field by field; a NaN real makes its record unequal to every record, itself included.
  bool operator==(const Config&) const = default;
};

}  // namespace vestigar::config
