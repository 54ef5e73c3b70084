/*
 * Checks what the app reads out of its bundle information: whether it updates itself, which link
 * scheme it answers to and the heading of its menu. The first three tests build a `Bundle` from
 * small JSON objects, so wrong types and missing keys can be tried one by one. The last test reads
 * `Bundle::main()` instead and checks the values the build itself wrote.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "PrintAgentCore/Flavor.hpp"

namespace orvane {
namespace {

const std::string kDevHost = std::string(ORVANE_DEVELOPMENT_URL).substr(std::string("https://").size());
// A middle dot (U+00B7) as UTF-8 bytes, with a space on each side.
const std::string kDot = " \xC2\xB7 ";

TEST(BundleUpdatesItself, AnyTextInTheFeedKey) {
  struct Case {
    JSON information;
    bool expected;
  };
  // Only the type of the value decides. Empty text still counts as a feed, while a number, null or
  // an object does not.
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
  // A well-formed second entry. Code that skipped a bad first entry and looked further would
  // return "later" and fail the rows that expect nothing.
  const JSON later = {{"CFBundleURLSchemes", {"later"}}};
  // `JSON::array` is spelled out because a bare list of key and value pairs becomes an object,
  // which is just what the "not a list" row wants. The whole list is judged, not only the part
  // used: a stray text after a good first entry, or a 2 after a good scheme, gives no scheme at
  // all.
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
    // Starts as an empty object, so the "missing key" row tests a dictionary without the key, not
    // a null document.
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
  // A missing or non-text commit drops out together with its dot, but an empty one stays and
  // leaves two dots in a row. A missing version leaves "DEV build " with its trailing space. The
  // commit is cut to seven characters as a reader counts them: e with a combining accent is one,
  // so that row keeps nine bytes. Its literal is split after \x81 because the b, c and d that
  // follow would be read as more hex digits.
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
  // A build may leave out the commit and the feed, but must not write them empty: an empty commit
  // leaves a blank part in the heading, and an empty feed still makes `updatesItself` true.
  if (auto commit = main.text("OPACommit")) EXPECT_FALSE(commit->empty());
  if (auto feed = main.text("OPAUpdateFeedURL")) EXPECT_FALSE(feed->empty());
}

}  // namespace
}  // namespace orvane
