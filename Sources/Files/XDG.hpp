#pragma once
// The user's folders by the XDG base-directory rules. A variable that is unset, empty or
// relative is ignored, and its fallback below the home folder stands in; a relative home is no
// home at all.
#include <filesystem>
#include <optional>
#include <vector>

namespace orvane::files {

// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home();
// $XDG_DATA_HOME, else ~/.local/share; nothing without either.
std::optional<std::filesystem::path> dataHome();
// $XDG_CACHE_HOME, else ~/.cache; nothing without either.
std::optional<std::filesystem::path> cacheHome();
// $XDG_CONFIG_HOME, else ~/.config; nothing without either.
std::optional<std::filesystem::path> configHome();
// The absolute folders of $XDG_CONFIG_DIRS in their order, else /etc/xdg alone.
std::vector<std::filesystem::path> configDirs();
// $XDG_RUNTIME_DIR; it has no fallback.
std::optional<std::filesystem::path> runtimeDir();

}  // namespace orvane::files
