/*
 * Checks the rules that decide whether an image is dropped as decoration or passed on. The first
 * table calls is_decorative directly with a URL that is already lower case and a directory list.
 * The second goes through judge_image, which lower-cases the URL itself, applies the configuration
 * and returns a complete ImageDecision. Keeping the tables apart shows whether a failure lies in
 * the matching or in the steps around it.
 */
#include "pipeline/image_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vestigar::pipeline {
namespace {

constexpr std::string_view kDropReason = "Decorative image (logo/icon/favicon)";
constexpr std::string_view kCompressReason =
    "Image passed relevance check, using compressed format";

// A directory entry matches only with the same separator on both sides. "assets" matches
// "\assets\" but not "\assets/", and an empty entry becomes "//", which occurs right after
// "https:".
TEST(IsDecorative, Rules) {
  // The default list must hold an entry that matches the "img" segment. The Decisions table judges
  // the same URL with an empty list and keeps it, so the file name alone is not enough.
  const std::vector<std::string> defaults = config::ImagePipelineConfig{}.ignored_directories;
  const struct {
    const char* name;
    std::string lowered_url;
    std::vector<std::string> directories;
    bool want;
  } cases[] = {
      {"ignored directory", "https://x.org/static/a.png", {"static"}, true},
      {"ignored directory with backslashes", "c:\\work\\assets\\a.png", {"assets"}, true},
      {"mixed separators do not form a segment", "c:/work\\assets/a.png", {"assets"}, false},
      {"directory must be a whole segment", "https://x.org/mystatic/a.png", {"static"}, false},
      {"directory must be followed by a separator", "https://x.org/static", {"static"}, false},
      {"entry with upper case never matches", "https://x.org/assets/a.png", {"Assets"}, false},
      {"entry used untrimmed", "https://x.org/assets/a.png", {" assets"}, false},
      {"empty entry matches a double slash", "https://x.org/a.png", {""}, true},
      {"later entry matches", "https://x.org/b/a.png", {"a", "b"}, true},
      {"default list", "https://x.org/img/photo.png", defaults, true},
      {"plain photo", "https://x.org/pics/photo.png", {}, false},
      {"word logo", "https://x.org/pics/logo.png", {}, true},
      {"word inside another word", "https://heron.example/p.png", {}, true},
      {"background", "https://x.org/backgrounds/1.jpg", {}, true},
      {"wallpaper", "https://x.org/wallpaper.jpg", {}, true},
      {"decoration", "https://x.org/decoration.jpg", {}, true},
      {"badge", "https://x.org/b/badge.png", {}, true},
      {"button", "https://x.org/b/button.png", {}, true},
      {"banner", "https://x.org/b/banner.png", {}, true},
      {"avatar", "https://x.org/b/avatar.png", {}, true},
      {"ico extension", "https://x.org/f.ico", {}, true},
      {"svg extension", "https://x.org/chart.svg", {}, true},
      {"svg with query is not an svg ending", "https://x.org/chart.svg?v=2", {}, false},
      {"svg with query but decorative word", "https://x.org/logo.svg?v=2", {}, true},
      {"empty url", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_decorative(c.lowered_url, c.directories), c.want);
  }
}

TEST(JudgeImage, Decisions) {
  config::ImagePipelineConfig drop;
  drop.ignored_directories = {"static", "assets"};
  config::ImagePipelineConfig keep = drop;
  keep.drop_decorative = false;
  config::ImagePipelineConfig none;
  none.ignored_directories = {};
  // The Kelvin sign (bytes E2 84 AA) lower-cases to an ASCII "k", so that URL comes to contain
  // "background". The accented letters stay non-ASCII, so neither of those segments turns into
  // "logo".
  const struct {
    const char* name;
    std::string url;
    const config::ImagePipelineConfig& config;
    bool dropped;
  } cases[] = {
      {"ignored directory and word", "https://x.org/static/logo.png", drop, true},
      {"photo", "https://x.org/img/photo.png", none, false},
      {"lower-casing before every test", "https://x.org/Favicon.ICO", none, true},
      {"ignored directory in upper case", "https://x.org/Assets/p.png", drop, true},
      {"Unicode lower-casing", "https://x.org/LOGÖ/ĹOGO.png", none, false},
      {"Unicode lower-casing reaches ASCII", "https://x.org/BAC\xE2\x84\xAAGROUND.png", none, true},
      {"decorative kept when not dropping", "https://x.org/static/logo.png", keep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageDecision got = judge_image(chat_types::ImageUrl{c.url, "high"}, c.config);
    // A dropped image has no compressed URL. A kept one repeats its original URL there, with its
    // letter case unchanged, because lower-casing serves only the matching.
    const ImageDecision want =
        c.dropped
            ? ImageDecision{c.url, std::string(kDropReason), std::nullopt, ImageAction::Drop}
            : ImageDecision{c.url, std::string(kCompressReason), c.url, ImageAction::Compress};
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vestigar::pipeline
