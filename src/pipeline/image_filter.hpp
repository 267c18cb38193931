#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_types/chat_types.hpp"
#include "config/config.hpp"

namespace vestigar::pipeline {

enum class ImageAction : std::uint8_t { Compress, Drop };

struct ImageDecision {
  std::string url;  // as received
  std::string reason;
  std::optional<std::string> processed_url;  // the same URL for Compress, absent for Drop
  ImageAction action = ImageAction::Compress;
  bool operator==(const ImageDecision&) const = default;
};

ImageDecision judge_image(const chat_types::ImageUrl& image,
                          const config::ImagePipelineConfig& config);
// `lowered_url` is already lower-cased.
bool is_decorative(std::string_view lowered_url,
                   const std::vector<std::string>& ignored_directories);

}  // namespace vestigar::pipeline
