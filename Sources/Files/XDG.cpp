/*
 * Reads the user's base folders from the environment anew on each call, caching nothing. The
 * single-folder lookups share one test for an absolute path, and the data, cache and config
 * folders fall back to a path below home().
 */
#include "Files/XDG.hpp"

#include <cstdlib>
#include <string_view>

namespace orvane::files {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives a null pointer and an empty one starts with the terminating NUL, so
  // both fail this test along with relative paths.
  if (value && *value == '/') return std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::filesystem::path> variableOrHome(const char* name, const std::filesystem::path& belowHome) {
  if (auto folder = absoluteVariable(name)) return folder;
  if (auto user = home()) return *user / belowHome;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home() { return absoluteVariable("HOME"); }

std::optional<std::filesystem::path> dataHome() { return variableOrHome("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> cacheHome() { return variableOrHome("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> configHome() { return variableOrHome("XDG_CONFIG_HOME", ".config"); }

std::vector<std::filesystem::path> configDirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* value = std::getenv("XDG_CONFIG_DIRS")) {
    std::string_view rest(value);
    // `/a::b:/c` gives /a and /c: empty and relative parts are dropped.
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // Reached also when the variable is set but names no absolute folder.
  if (dirs.empty()) dirs.emplace_back("/etc/xdg");
  return dirs;
}

std::optional<std::filesystem::path> runtimeDir() { return absoluteVariable("XDG_RUNTIME_DIR"); }

}  // namespace orvane::files
