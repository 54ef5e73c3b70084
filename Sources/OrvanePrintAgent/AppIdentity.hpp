#pragma once
// Who this application is: made once at the process entry from the bundle and the user's
// folders, and handed to every part that names something or keeps files. An empty or unusable
// bundle value is settled here, so no part ever works on a folder that is not the
// application's own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "PrintAgentCore/Flavor.hpp"

namespace orvane {

// Stands in when the bundle names no usable identifier: the support folder and the keyring service.
inline constexpr std::string_view kBuiltInBundleIdentifier = "com.orvane.printagent";
inline constexpr std::string_view kBuiltInAppName = "Orvane Print Agent";
// The program's file name, in the per-user installation's bin folders and the launcher.
inline constexpr std::string_view kProgramName = "orvane-print-agent";

struct AppIdentity {
  // "CFBundleIdentifier" when it is usable as one file name (letters, digits, '.', '-', '_', not
  // starting with '.'), else the built-in identifier.
  std::string bundleIdentifier;
  // "CFBundleDisplayName" when it is text that is not empty, else "Orvane Print Agent". It names
  // the application in alerts, in the icon's accessibility text and in the Quit item.
  std::string appName;
  std::string programName;
  // "CFBundleShortVersionString" when it is text that is not empty, else "0.0.0".
  std::string version;
  // The user's data folder ($XDG_DATA_HOME, else ~/.local/share) plus the bundle identifier.
  std::filesystem::path supportFolder;
  // The user's caches folder ($XDG_CACHE_HOME, else ~/.cache); none when there is no home.
  std::optional<std::filesystem::path> cachesFolder;

  // Reads the bundle and the environment; no file is touched.
  static AppIdentity of(const Bundle& bundle);

  // The crash-reporting client's queue: in development builds the caches folder plus the bundle
  // identifier, otherwise its "crash-reports" folder for this program. None without caches.
  std::optional<std::filesystem::path> crashReportFolder(Flavor flavor) const;
};

}  // namespace orvane
