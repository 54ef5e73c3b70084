#include "PrintAgentCore/Flavor.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "PrintAgentCore/Text.hpp"

#ifndef ORVANE_PRODUCTION_URL
#error "ORVANE_PRODUCTION_URL must be set by the build"
#endif

namespace orvane {
namespace {

// The host name of an absolute URL, or nothing.
std::optional<std::string> hostOf(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  std::string owned(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out(host);
  curl_free(host);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Bundle::Bundle(JSON information)
    : information_(information.is_object() ? std::move(information) : JSON::object()) {}

const Bundle& Bundle::main() {
  static const Bundle bundle(detail::mainBundleInformation());
  return bundle;
}

const JSON* Bundle::value(std::string_view key) const {
  auto it = information_.find(key);
  return it == information_.end() ? nullptr : &*it;
}

std::optional<std::string> Bundle::text(std::string_view key) const {
  const JSON* v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool Bundle::updatesItself() const { return text(kUpdateFeedKey).has_value(); }

std::optional<std::string> Bundle::pairingLinkScheme() const {
  const JSON* types = value(kBundleURLTypesKey);
  if (!types || !types->is_array() || types->empty()) return std::nullopt;
  // The value as a whole must be a list of dictionaries, though only the first is read.
  for (const JSON& type : *types)
    if (!type.is_object()) return std::nullopt;
  const JSON& first = types->front();
  auto schemes = first.find(kBundleURLSchemesKey);
  if (schemes == first.end() || !schemes->is_array() || schemes->empty()) return std::nullopt;
  // A list that holds anything but texts is not a list of texts.
  for (const JSON& s : *schemes)
    if (!s.is_string()) return std::nullopt;
  return schemes->front().get<std::string>();
}

std::optional<std::string> Bundle::menuHeading() const {
  Flavor flavor = flavorFromBundle(*this);
  if (flavor != Flavor::dev) return std::nullopt;
  std::string heading = "DEV build " + text(kBundleVersionKey).value_or("");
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
  // A relative XDG_CACHE_HOME is invalid and ignored, as the base-directory rules say.
  std::filesystem::path caches;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') {
    caches = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::nullopt;
    caches = std::filesystem::path(home) / ".cache";
  }
  return caches / std::filesystem::path(std::string(bundleIdentifier));
}

}  // namespace orvane
