/*
 * Checks the names, version and folders that AppIdentity derives from a bundle and the
 * environment. A well-formed bundle is read first, then a row of unusable identifiers, and last
 * the first bundle again while the environment is taken away step by step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "OrvanePrintAgent/AppIdentity.hpp"
#include "OrvanePrintAgent/LoginItem.hpp"
#include "Support/Environment.hpp"

namespace orvane {
namespace {

// The identity is settled once from the bundle: every value has a usable fallback, and an
// identifier that cannot name a folder of its own is replaced, never used.
TEST(AppIdentity, NamesVersionAndFolders) {
  using test::ScopedEnvironment;
  // Fixed folders for all three variables keep the machine's own out of the results. The
  // development crash folder is named after the identifier, the production one after the program.
  ScopedEnvironment data{"XDG_DATA_HOME", "/data"}, caches{"XDG_CACHE_HOME", "/caches"}, home{"HOME", "/home/anna"};
  const Bundle named{JSON{{"CFBundleIdentifier", "com.example.agent"},
                          {"CFBundleDisplayName", "Label Desk"},
                          {"CFBundleShortVersionString", "3.1.0"}}};
  auto id = AppIdentity::of(named);
  EXPECT_EQ(id.bundleIdentifier, "com.example.agent");
  EXPECT_EQ(id.appName, "Label Desk");
  EXPECT_EQ(id.programName, "orvane-print-agent");
  EXPECT_EQ(id.version, "3.1.0");
  EXPECT_EQ(id.supportFolder, "/data/com.example.agent");
  EXPECT_EQ(id.crashReportFolder(Flavor::dev), std::filesystem::path("/caches/com.example.agent"));
  EXPECT_EQ(id.crashReportFolder(Flavor::production), std::filesystem::path("/caches/crash-reports/orvane-print-agent"));

  // Covers an empty value, one that is not a string, names that lead to another folder and a name
  // with a space. Each must give the same default identifier, so that no part of a bad one ends up
  // in a path.
  for (JSON odd : {JSON(""), JSON(7), JSON("."), JSON(".."), JSON("../elsewhere"), JSON("a/b"), JSON("with space")}) {
    SCOPED_TRACE(odd.dump());
    const Bundle bundle{JSON{{"CFBundleIdentifier", odd}, {"CFBundleDisplayName", ""}, {"CFBundleShortVersionString", ""}}};
    auto settled = AppIdentity::of(bundle);
    EXPECT_EQ(settled.bundleIdentifier, "com.orvane.printagent");
    EXPECT_EQ(settled.appName, "Orvane Print Agent");
    EXPECT_EQ(settled.version, "0.0.0");
    EXPECT_EQ(settled.supportFolder, "/data/com.orvane.printagent");
    EXPECT_EQ(settled.crashReportFolder(Flavor::dev), std::filesystem::path("/caches/com.orvane.printagent"));
    // The settled identifier must also suit the login item, which names its entry after it.
    EXPECT_NO_THROW(LoginItem::mainApp(settled).status());
  }

  // These later settings cover the earlier ones. A relative data folder is ignored and the cache
  // variable is unset, so both paths fall back to HOME; once that is gone too, no crash folder is
  // left.
  ScopedEnvironment relative{"XDG_DATA_HOME", "relative/ignored"}, noCaches{"XDG_CACHE_HOME", nullptr};
  EXPECT_EQ(AppIdentity::of(named).supportFolder, "/home/anna/.local/share/com.example.agent");
  EXPECT_EQ(AppIdentity::of(named).crashReportFolder(Flavor::dev), std::filesystem::path("/home/anna/.cache/com.example.agent"));
  ScopedEnvironment noHome{"HOME", nullptr};
  EXPECT_EQ(AppIdentity::of(named).crashReportFolder(Flavor::dev), std::nullopt);
}

}  // namespace
}  // namespace orvane
