/*
 * Settles the bundle's names and the user's folders into one value, replacing a missing or
 * unusable entry by a built-in one, and derives the crash-report folder from it.
 */
#include "OrvanePrintAgent/AppIdentity.hpp"

#include "Files/XDG.hpp"
#include "LoginItemService/LoginItemService.hpp"

namespace orvane {
namespace {

std::string nonEmpty(std::optional<std::string> value, std::string_view fallback) {
  return value && !value->empty() ? std::move(*value) : std::string(fallback);
}

}  // namespace

AppIdentity AppIdentity::of(const Bundle& bundle) {
  AppIdentity identity;
  std::string id = bundle.text(kBundleIdentifierKey).value_or("");
  identity.bundleIdentifier = LoginItemService::isEntryName(id) ? id : std::string(kBuiltInBundleIdentifier);
  identity.appName = nonEmpty(bundle.text(kBundleDisplayNameKey), kBuiltInAppName);
  identity.programName = std::string(kProgramName);
  identity.version = nonEmpty(bundle.text(kBundleShortVersionKey), "0.0.0");

  // Without a data home the support folder falls under /.local/share, so it always has a value;
  // the caches folder stays empty instead, and crashReportFolder then gives none.
  identity.supportFolder = files::dataHome().value_or("/.local/share") / identity.bundleIdentifier;
  identity.cachesFolder = files::cacheHome();
  return identity;
}

std::optional<std::filesystem::path> AppIdentity::crashReportFolder(Flavor flavor) const {
  if (!cachesFolder) return std::nullopt;
  if (flavor == Flavor::dev) return *cachesFolder / bundleIdentifier;
  return *cachesFolder / "crash-reports" / programName;
}

}  // namespace orvane
