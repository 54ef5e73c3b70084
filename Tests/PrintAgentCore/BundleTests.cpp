#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "PrintAgentCore/Flavor.hpp"
#include "Support/Environment.hpp"

namespace orvane {
namespace {

const std::string kDevHost = std::string(ORVANE_DEVELOPMENT_URL).substr(std::string("https://").size());
const std::string kDot = " \xC2\xB7 ";

struct FlavorCase {
  const char* name;
  JSON information;
  Flavor flavor;
};

void PrintTo(const FlavorCase& c, std::ostream* os) { *os << c.name << ": " << c.information.dump(); }

class FlavorFromBundle : public testing::TestWithParam<FlavorCase> {};

TEST_P(FlavorFromBundle, ReadsOnlyAnExactRawValue) {
  EXPECT_EQ(flavorFromBundle(Bundle(GetParam().information)), GetParam().flavor);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlavorFromBundle,
    testing::Values(FlavorCase{"production", {{"OPAFlavor", "production"}}, Flavor::production},
                    FlavorCase{"staging", {{"OPAFlavor", "staging"}}, Flavor::staging},
                    FlavorCase{"dev", {{"OPAFlavor", "dev"}}, Flavor::dev},
                    FlavorCase{"Dev", {{"OPAFlavor", "Dev"}}, Flavor::staging},
                    FlavorCase{"PRODUCTION", {{"OPAFlavor", "PRODUCTION"}}, Flavor::staging},
                    FlavorCase{"development", {{"OPAFlavor", "development"}}, Flavor::staging},
                    FlavorCase{"trailing blank", {{"OPAFlavor", "dev "}}, Flavor::staging},
                    FlavorCase{"a number", {{"OPAFlavor", 1}}, Flavor::staging},
                    FlavorCase{"a list", {{"OPAFlavor", {"dev"}}}, Flavor::staging},
                    FlavorCase{"null", {{"OPAFlavor", nullptr}}, Flavor::staging},
                    FlavorCase{"missing", JSON::object(), Flavor::staging},
                    FlavorCase{"not a dictionary", JSON::array({"OPAFlavor", "dev"}), Flavor::staging}));

TEST(Flavor, RawValuesInOrder) {
  std::string all;
  for (Flavor f : allFlavors()) all += std::string(rawValue(f)) + ",";
  EXPECT_EQ(all, "production,staging,dev,");
  for (Flavor f : allFlavors()) EXPECT_EQ(flavorFromRaw(rawValue(f)), f);
  EXPECT_EQ(flavorFromRaw("Staging"), std::nullopt);
  EXPECT_EQ(flavorFromRaw(""), std::nullopt);
  EXPECT_EQ(std::hash<Flavor>{}(Flavor::dev), std::hash<std::string_view>{}("dev"));
}

TEST(Flavor, BadgeOnlyForDev) {
  EXPECT_EQ(badge(Flavor::dev), std::optional<std::string_view>("DEV"));
  EXPECT_EQ(badge(Flavor::production), std::nullopt);
  EXPECT_EQ(badge(Flavor::staging), std::nullopt);
}

TEST(Flavor, BaseAddressesAreBareHTTPSOrigins) {
  for (Flavor f : allFlavors()) {
    std::string_view url = apiBaseURL(f);
    SCOPED_TRACE(std::string(url));
    ASSERT_TRUE(url.starts_with("https://"));
    std::string_view rest = url.substr(8);
    EXPECT_FALSE(rest.empty());
    EXPECT_EQ(rest.find_first_of("/:?#@"), std::string_view::npos);
  }
  EXPECT_EQ(apiBaseURL(Flavor::production), ORVANE_PRODUCTION_URL);
  EXPECT_EQ(apiBaseURL(Flavor::staging), ORVANE_STAGING_URL);
  EXPECT_EQ(apiBaseURL(Flavor::dev), ORVANE_DEVELOPMENT_URL);
}

TEST(CrashReportCache, DevBuildsUseTheUsersCachesFolder) {
  struct Case {
    const char* name;
    const char* xdgCacheHome;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"XDG_CACHE_HOME", "/var/cache-of-user", "/home/u", "/var/cache-of-user/com.example.agent"},
      {"HOME fallback", nullptr, "/home/u", "/home/u/.cache/com.example.agent"},
      {"empty XDG_CACHE_HOME", "", "/home/u", "/home/u/.cache/com.example.agent"},
      {"relative XDG_CACHE_HOME is ignored", "cache", "/home/u", "/home/u/.cache/com.example.agent"},
      {"no caches folder at all", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnvironment env;
    env.set("XDG_CACHE_HOME", c.xdgCacheHome);
    env.set("HOME", c.home);
    EXPECT_EQ(crashReportCache(Flavor::dev, "com.example.agent"), c.expected);
    EXPECT_EQ(crashReportCache(Flavor::production, "com.example.agent"), std::nullopt);
    EXPECT_EQ(crashReportCache(Flavor::staging, "com.example.agent"), std::nullopt);
  }
}

TEST(BundleUpdatesItself, AnyTextInTheFeedKey) {
  struct Case {
    JSON information;
    bool expected;
  };
  const Case cases[] = {
      {{{"OPAUpdateFeedURL", "https://updates.example/feed.xml"}}, true},
      {{{"OPAUpdateFeedURL", ""}}, true},
      {JSON::object(), false},
      {{{"OPAUpdateFeedURL", 1}}, false},
      {{{"OPAUpdateFeedURL", nullptr}}, false},
      {{{"OPAUpdateFeedURL", {{"url", "x"}}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Bundle(c.information).updatesItself(), c.expected) << c.information.dump();
}

TEST(BundlePairingLinkScheme, FirstSchemeOfTheFirstEntryOnly) {
  struct Case {
    const char* name;
    JSON urlTypes;  // null: key missing
    std::optional<std::string> expected;
  };
  const JSON later = {{"CFBundleURLSchemes", {"later"}}};
  const Case cases[] = {
      {"one scheme", JSON::array({{{"CFBundleURLSchemes", {"orvane-print-agent"}}}}), "orvane-print-agent"},
      {"the first of several", JSON::array({{{"CFBundleURLSchemes", {"first", "second"}}}, later}), "first"},
      {"missing key", nullptr, std::nullopt},
      {"not a list", {{"CFBundleURLSchemes", {"x"}}}, std::nullopt},
      {"a text", "orvane-print-agent", std::nullopt},
      {"empty list", JSON::array(), std::nullopt},
      {"first entry not a dictionary", JSON::array({"x", later}), std::nullopt},
      {"a later entry not a dictionary", JSON::array({{{"CFBundleURLSchemes", {"first"}}}, "x"}), std::nullopt},
      {"a later entry a list", JSON::array({{{"CFBundleURLSchemes", {"first"}}}, JSON::array({later})}), std::nullopt},
      {"first entry without schemes, a later one with", JSON::array({{{"CFBundleURLName", "x"}}, later}), std::nullopt},
      {"first entry with an empty list", JSON::array({{{"CFBundleURLSchemes", JSON::array()}}, later}), std::nullopt},
      {"schemes not a list", JSON::array({{{"CFBundleURLSchemes", "x"}}}), std::nullopt},
      {"schemes not all texts", JSON::array({{{"CFBundleURLSchemes", {"x", 2}}}}), std::nullopt},
      {"first scheme not text", JSON::array({{{"CFBundleURLSchemes", {2, "x"}}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSON info = JSON::object();
    if (!c.urlTypes.is_null()) info["CFBundleURLTypes"] = c.urlTypes;
    EXPECT_EQ(Bundle(info).pairingLinkScheme(), c.expected);
  }
}

TEST(BundleMenuHeading, DevelopmentBuildsOnly) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* name;
    JSON information;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"three parts", {{"OPAFlavor", "dev"}, {"CFBundleVersion", "42"}, {"OPACommit", commit}},
       "DEV build 42" + kDot + "0123456" + kDot + kDevHost},
      {"no commit", {{"OPAFlavor", "dev"}, {"CFBundleVersion", "42"}}, "DEV build 42" + kDot + kDevHost},
      {"empty commit keeps its empty part", {{"OPAFlavor", "dev"}, {"CFBundleVersion", "42"}, {"OPACommit", ""}},
       "DEV build 42" + kDot + kDot + kDevHost},
      {"short commit whole", {{"OPAFlavor", "dev"}, {"CFBundleVersion", "7"}, {"OPACommit", "abc"}},
       "DEV build 7" + kDot + "abc" + kDot + kDevHost},
      {"commit as a number is no part", {{"OPAFlavor", "dev"}, {"CFBundleVersion", "42"}, {"OPACommit", 1234567}},
       "DEV build 42" + kDot + kDevHost},
      {"seven user-perceived characters",
       {{"OPAFlavor", "dev"}, {"CFBundleVersion", "1"}, {"OPACommit", "e\xCC\x81" "bcdefgh"}},
       "DEV build 1" + kDot + "e\xCC\x81" "bcdefg" + kDot + kDevHost},
      {"version as a number", {{"OPAFlavor", "dev"}, {"CFBundleVersion", 42}}, "DEV build " + kDot + kDevHost},
      {"no version", {{"OPAFlavor", "dev"}}, "DEV build " + kDot + kDevHost},
      {"production", {{"OPAFlavor", "production"}, {"CFBundleVersion", "42"}, {"OPACommit", commit}}, std::nullopt},
      {"staging", {{"OPAFlavor", "staging"}, {"CFBundleVersion", "42"}}, std::nullopt},
      {"Dev is staging", {{"OPAFlavor", "Dev"}, {"CFBundleVersion", "42"}}, std::nullopt},
      {"no flavour is staging", {{"CFBundleVersion", "42"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bundle(c.information).menuHeading(), c.expected);
  }
}

TEST(MainBundle, CarriesTheBuildSettings) {
  const Bundle& main = Bundle::main();
  EXPECT_EQ(main.text("CFBundleDisplayName"), "Orvane Print Agent");
  EXPECT_TRUE(main.text("CFBundleIdentifier").has_value());
  EXPECT_TRUE(main.text("CFBundleShortVersionString").has_value());
  EXPECT_TRUE(main.text("CFBundleVersion").has_value());
  // The build must write a flavour that reads back as itself, never the staging fallback.
  auto flavor = main.text("OPAFlavor");
  ASSERT_TRUE(flavor.has_value());
  EXPECT_TRUE(flavorFromRaw(*flavor).has_value()) << *flavor;
  if (auto commit = main.text("OPACommit")) EXPECT_FALSE(commit->empty());
  if (auto feed = main.text("OPAUpdateFeedURL")) EXPECT_FALSE(feed->empty());
}

}  // namespace
}  // namespace orvane
