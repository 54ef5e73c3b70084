#include "OrvanePrintAgent/AppIdentity.hpp"

#include <cstdlib>

#include "LoginItemService/LoginItemService.hpp"

namespace orvane {
namespace {

std::string nonEmpty(std::optional<std::string> value, std::string_view fallback) {
  return value && !value->empty() ? std::move(*value) : std::string(fallback);
}

// An absolute value of the variable, or nothing: relative ones are invalid by the XDG rules.
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value == '/') return std::filesystem::path(value);
  return std::nullopt;
}

}  // namespace

AppIdentity AppIdentity::of(const Bundle& bundle) {
  AppIdentity identity;
  std::string id = bundle.text(kBundleIdentifierKey).value_or("");
  identity.bundleIdentifier = LoginItemService::isEntryName(id) ? id : std::string(kBuiltInBundleIdentifier);
  identity.appName = nonEmpty(bundle.text(kBundleDisplayNameKey), kBuiltInAppName);
  identity.programName = std::string(kProgramName);
  identity.version = nonEmpty(bundle.text(kBundleShortVersionKey), "0.0.0");

  const auto home = absoluteVariable("HOME");
  const auto data = absoluteVariable("XDG_DATA_HOME");
  identity.supportFolder =
      (data ? *data : (home ? *home : std::filesystem::path("/")) / ".local" / "share") / identity.bundleIdentifier;
  if (auto caches = absoluteVariable("XDG_CACHE_HOME")) identity.cachesFolder = *caches;
  else if (home) identity.cachesFolder = *home / ".cache";
  return identity;
}

std::optional<std::filesystem::path> AppIdentity::crashReportFolder(Flavor flavor) const {
  if (!cachesFolder) return std::nullopt;
  if (flavor == Flavor::dev) return *cachesFolder / bundleIdentifier;
  return *cachesFolder / "crash-reports" / programName;
}

}  // namespace orvane
