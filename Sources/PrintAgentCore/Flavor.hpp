#pragma once
// The build flavour: which server a build talks to, read from the bundle's information.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "PrintAgentCore/Bundle.hpp"

namespace orvane {

enum class Flavor { production, staging, dev };

const std::array<Flavor, 3>& allFlavors();
// "production", "staging", "dev".
std::string_view rawValue(Flavor flavor);
// Exactly a raw value, letter case included; anything else gives nothing.
std::optional<Flavor> flavorFromRaw(std::string_view raw);
// "OPAFlavor" when it is text equal to a raw value; staging otherwise.
Flavor flavorFromBundle(const Bundle& bundle);

// The build's bare HTTPS origin for the flavour (no port, no path, no trailing slash).
std::string_view apiBaseURL(Flavor flavor);
// "DEV" for dev, nothing otherwise.
std::optional<std::string_view> badge(Flavor flavor);
// For dev: the user's caches folder ($XDG_CACHE_HOME, else ~/.cache) plus the bundle
// identifier; nothing for other flavours, when the user has no caches folder, or for an
// identifier that is not one folder name.
std::optional<std::filesystem::path> crashReportCache(Flavor flavor, std::string_view bundleIdentifier);

}  // namespace orvane

template <>
struct std::hash<orvane::Flavor> {
  std::size_t operator()(orvane::Flavor flavor) const noexcept {
    return std::hash<std::string_view>{}(orvane::rawValue(flavor));
  }
};
