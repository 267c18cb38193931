/*
 * Decides for one image URL whether it is dropped as decoration or passed on for compression.
 * judge_image lower-cases the URL once and hands it to is_decorative, which tests configured
 * directories, then built-in words, then file endings, and stops at the first match. The decision
 * records the URL as received, and no image data is loaded or changed here.
 */
#include "pipeline/image_filter.hpp"

#include <algorithm>
#include <array>

#include "text/case_mapping.hpp"

namespace vestigar::pipeline {
namespace {

constexpr std::array<std::string_view, 11> kDecorativeWords{
    "logo",   "icon", "favicon",    "avatar",    "badge",      "button",
    "banner", "hero", "background", "wallpaper", "decoration",
};

bool contains_segment(std::string_view url, std::string_view entry, char separator) {
  std::string segment;
  segment.reserve(entry.size() + 2);
  segment += separator;
  segment += entry;
  segment += separator;
  return url.find(segment) != std::string_view::npos;
}

}  // namespace

bool is_decorative(std::string_view lowered_url,
                   const std::vector<std::string>& ignored_directories) {
  // Entries are used as configured: one with an upper-case letter never matches the lowered URL.
  for (const std::string& entry : ignored_directories) {
    if (contains_segment(lowered_url, entry, '/') || contains_segment(lowered_url, entry, '\\')) {
      return true;
    }
  }
  if (std::any_of(kDecorativeWords.begin(), kDecorativeWords.end(), [&](std::string_view word) {
        return lowered_url.find(word) != std::string_view::npos;
      })) {
    return true;
  }
  // The ending must close the whole URL, so "a.svg?v=2" does not match here.
  return lowered_url.ends_with(".ico") || lowered_url.ends_with(".svg");
}

ImageDecision judge_image(const chat_types::ImageUrl& image,
                          const config::ImagePipelineConfig& config) {
  // With drop_decorative off, the URL is not even lower-cased and the image is kept.
  if (config.drop_decorative &&
      is_decorative(text::to_lower(image.url), config.ignored_directories)) {
    return ImageDecision{image.url, "Decorative image (logo/icon/favicon)", std::nullopt,
                         ImageAction::Drop};
  }
  return ImageDecision{image.url, "Image passed relevance check, using compressed format",
                       image.url, ImageAction::Compress};
}

}  // namespace vestigar::pipeline
