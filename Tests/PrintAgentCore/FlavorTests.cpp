/*
 * Checks that the build flavor read from a bundle's information falls back to staging unless the
 * value is an exact raw one, and that the other flavor functions agree with it. The table feeds
 * one parameterized test, a row per kind of good or bad value; the remaining tests loop over
 * allFlavors or name each flavor. The cache folder test also depends on environment variables,
 * which it sets anew for each row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "PrintAgentCore/Flavor.hpp"
#include "Support/Environment.hpp"

namespace orvane {
namespace {

// One row: the bundle's information as JSON and the flavor it must give. The name only labels the
// row in failure output.
struct FlavorCase {
  const char* name;
  JSON information;
  Flavor flavor;
};

// gtest finds this by argument-dependent look-up and prints a failing row with it; otherwise it
// would fall back to a dump of the struct's bytes.
void PrintTo(const FlavorCase& c, std::ostream* os) { *os << c.name << ": " << c.information.dump(); }

class FlavorFromBundle : public testing::TestWithParam<FlavorCase> {};

TEST_P(FlavorFromBundle, ReadsOnlyAnExactRawValue) {
  EXPECT_EQ(flavorFromBundle(Bundle(GetParam().information)), GetParam().flavor);
}

// Another letter case, a trailing blank, a wrong type or a missing key gives staging, so a
// malformed bundle never ends up as production or dev. The last row holds the right two strings as
// a list, which is no key with a value.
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
  // Each raw value must lead back to its own flavor; the two look-ups after the loop show that
  // neither case nor emptiness is forgiven.
  for (Flavor f : allFlavors()) EXPECT_EQ(flavorFromRaw(rawValue(f)), f);
  EXPECT_EQ(flavorFromRaw("Staging"), std::nullopt);
  EXPECT_EQ(flavorFromRaw(""), std::nullopt);
  // The hash is that of the raw string, not of the enumerator's number.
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
    // This has to be fatal: substr(8) below skips the eight characters of the scheme and would
    // throw on a shorter string.
    ASSERT_TRUE(url.starts_with("https://"));
    std::string_view rest = url.substr(8);
    EXPECT_FALSE(rest.empty());
    // Excluding these characters rules out a path, even a lone trailing slash, as well as a port,
    // a query, a fragment and user information.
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
  // A null pointer stands for an unset variable and "" for one set to nothing; both lead to the
  // HOME fallback, and so does a relative path.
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
    // The other two flavors have no such folder in any of these environments, even where dev has
    // one.
    EXPECT_EQ(crashReportCache(Flavor::production, "com.example.agent"), std::nullopt);
    EXPECT_EQ(crashReportCache(Flavor::staging, "com.example.agent"), std::nullopt);
  }
}

}  // namespace
}  // namespace orvane
