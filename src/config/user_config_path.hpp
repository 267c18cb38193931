#pragma once

#include <filesystem>
#include <optional>

namespace vestigar::config {

// The per-user configuration file, or nothing when the platform cannot name one.
// Windows: <RoamingAppData>\vestigar\vestigar\config\config.yaml, offered only when both the
// roaming and the local application-data folders can be looked up.
// Elsewhere: $XDG_CONFIG_HOME/vestigar/config.yaml when that variable is an absolute path, else
// $HOME/.config/vestigar/config.yaml when HOME is set and not empty.
// Whether the file exists is not checked here.
std::optional<std::filesystem::path> user_config_path();

}  // namespace vestigar::config
