/*
 * Derives from the flavour named in the bundle whatever depends on it: server address, badge, menu
 * heading and crash-report folder. The addresses are macros fixed at build time, and
 * flavorFromBundle reads the bundle again on each call. A missing or unknown name counts as
 * staging, so a production address needs an explicit "production".
 */
#include "PrintAgentCore/Flavor.hpp"

#include <memory>

#include "Files/XDG.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Foundation/URL.hpp"

#ifndef ORVANE_PRODUCTION_URL
#error "ORVANE_PRODUCTION_URL must be set by the build"
#endif

namespace orvane {
namespace {

// The host name of an absolute URL, or nothing.
std::optional<std::string> hostOf(std::string_view address) {
  std::optional<std::string> host = url::host(address);
  // An empty host counts as none, so that menuHeading does not end in a bare separator.
  if (host && host->empty()) return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string> Bundle::menuHeading() const {
  Flavor flavor = flavorFromBundle(*this);
  if (flavor != Flavor::dev) return std::nullopt;
  std::string heading = "DEV build " + text(kBundleVersionKey).value_or("");
  // The bytes C2 B7 are a middle dot in UTF-8. With version 42 and commit 0123456789 the heading
  // so far is "DEV build 42 · 0123456"; without a commit its separator goes too.
  if (auto commit = text(kCommitKey)) heading += " \xC2\xB7 " + graphemePrefix(*commit, 7);
  if (auto host = hostOf(apiBaseURL(Flavor::dev))) heading += " \xC2\xB7 " + *host;
  return heading;
}

const std::array<Flavor, 3>& allFlavors() {
  static const std::array<Flavor, 3> all{Flavor::production, Flavor::staging, Flavor::dev};
  return all;
}

std::string_view rawValue(Flavor flavor) {
  switch (flavor) {
    case Flavor::production:
      return "production";
    case Flavor::staging:
      return "staging";
    case Flavor::dev:
      return "dev";
  }
  return "staging";
}

std::optional<Flavor> flavorFromRaw(std::string_view raw) {
  // Searching through rawValue keeps both directions of the mapping in step.
  for (Flavor f : allFlavors())
    if (textEqual(rawValue(f), raw)) return f;
  return std::nullopt;
}

Flavor flavorFromBundle(const Bundle& bundle) {
  if (auto raw = bundle.text(kFlavorKey))
    if (auto flavor = flavorFromRaw(*raw)) return *flavor;
  return Flavor::staging;
}

std::string_view apiBaseURL(Flavor flavor) {
  switch (flavor) {
    case Flavor::production:
      return ORVANE_PRODUCTION_URL;
    case Flavor::staging:
      return ORVANE_STAGING_URL;
    case Flavor::dev:
      return ORVANE_DEVELOPMENT_URL;
  }
  return ORVANE_STAGING_URL;
}

std::optional<std::string_view> badge(Flavor flavor) {
  if (flavor == Flavor::dev) return "DEV";
  return std::nullopt;
}

std::optional<std::filesystem::path> crashReportCache(Flavor flavor, std::string_view bundleIdentifier) {
  if (flavor != Flavor::dev) return std::nullopt;
  // One folder of its own in the caches, never the caches folder itself or one outside it.
  if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
      bundleIdentifier.find('/') != std::string_view::npos)
    return std::nullopt;
  auto caches = files::cacheHome();
  if (!caches) return std::nullopt;
  // The identifier holds no slash by now: an absolute path on the right of "/" would replace the
  // caches folder instead of extending it.
  return *caches / std::filesystem::path(std::string(bundleIdentifier));
}

}  // namespace orvane
