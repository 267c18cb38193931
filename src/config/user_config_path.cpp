/*
 * Works out where a user's own configuration file would be, with separate implementations for
 * Windows and other systems chosen at compile time. Both append fixed names to a base folder and
 * return nothing when no usable base is found.
 */
#include "config/user_config_path.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#else
#include <cstdlib>
#include <string_view>
#endif

namespace vestigar::config {

#ifdef _WIN32

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  // The path copies the characters, so the buffer can be freed below.
  if (SUCCEEDED(result) && folder != nullptr) path.emplace(folder);
  // The buffer must be released whether or not the lookup succeeded.
  CoTaskMemFree(folder);
  return path;
}

}  // namespace

std::optional<std::filesystem::path> user_config_path() {
  const std::optional<std::filesystem::path> roaming = known_folder(FOLDERID_RoamingAppData);
  const std::optional<std::filesystem::path> local = known_folder(FOLDERID_LocalAppData);
  // The local folder only gates the result; the path is built from the roaming one.
  if (!roaming || !local) return std::nullopt;
  return *roaming / "vestigar" / "vestigar" / "config" / "config.yaml";
}

#else

std::optional<std::filesystem::path> user_config_path() {
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / "vestigar" / "config.yaml";
  }
  // An empty HOME would yield the relative path .config/vestigar/config.yaml, which depends on the
  // working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "vestigar" / "config.yaml";
  }
  return std::nullopt;
}

#endif

}  // namespace vestigar::config
