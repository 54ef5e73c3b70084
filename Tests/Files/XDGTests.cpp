/*
 * Checks how the XDG lookups in orvane::files turn environment variables into folders. The
 * single-folder readers are run as a table of functions against a table of environments, so every
 * reader meets every mix of variable and HOME. The list reader is tested apart, since it filters
 * its entries and has a default of its own. ScopedEnvironment carries the variables, so a test
 * states its environment through it before it reads a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "Files/XDG.hpp"
#include "Support/Environment.hpp"

namespace orvane::files {
namespace {

using Folder = std::optional<std::filesystem::path>;

// Each of the user's folders: its variable when absolute, else its place below an absolute home.
TEST(XDG, AVariableCountsOnlyWhenAbsoluteAndTheHomeStandsIn) {
  struct Folders {
    const char* variable;
    Folder (*read)();
    const char* belowHome;
  };
  const Folders folders[] = {
      {"XDG_DATA_HOME", dataHome, "/home/u/.local/share"},
      {"XDG_CACHE_HOME", cacheHome, "/home/u/.cache"},
      {"XDG_CONFIG_HOME", configHome, "/home/u/.config"},
      {"XDG_RUNTIME_DIR", runtimeDir, nullptr},  // no fallback
  };
  struct Case {
    const char* name;
    const char* value;
    const char* home;
    bool variableCounts;
    bool homeCounts;
  };
  const Case cases[] = {
      {"absolute", "/var/u", "/home/u", true, false},
      {"absolute, no home", "/var/u", nullptr, true, false},
      {"unset", nullptr, "/home/u", false, true},
      {"empty", "", "/home/u", false, true},
      {"relative is ignored", "var/u", "/home/u", false, true},
      {"no home", nullptr, nullptr, false, false},
      {"empty home", nullptr, "", false, false},
      {"relative home is no home", "var/u", "home/u", false, false},
  };
  // Runs 4 folders by 8 cases. Both variables are set in each round, because a HOME left over from
  // the machine would otherwise decide the fallback. With "var/u" and "/home/u", dataHome must
  // give "/home/u/.local/share", while runtimeDir must give nothing.
  for (const Folders& folder : folders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(folder.variable) + ": " + c.name);
      test::ScopedEnvironment env;
      env.set(folder.variable, c.value);
      env.set("HOME", c.home);
      Folder expected;
      if (c.variableCounts) expected = c.value;
      else if (c.homeCounts && folder.belowHome) expected = folder.belowHome;
      EXPECT_EQ(folder.read(), expected);
    }
  }
}

TEST(XDG, HomeIsAnAbsoluteHOME) {
  test::ScopedEnvironment env{"HOME", "/home/u"};
  EXPECT_EQ(home(), Folder("/home/u"));
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // not deduce.
  for (const char* odd : {static_cast<const char*>(nullptr), "", "home/u"}) {
    env.set("HOME", odd);
    EXPECT_EQ(home(), std::nullopt) << (odd ? odd : "unset");
  }
}

TEST(XDG, ConfigDirsKeepTheAbsoluteFoldersInTheirOrder) {
  using Dirs = std::vector<std::filesystem::path>;
  // Splitting at the colons gives five pieces: two absolute, one relative and two empty, the last
  // from the trailing colon.
  test::ScopedEnvironment env{"XDG_CONFIG_DIRS", "/etc/xdg/xdg-desk:relative::/usr/local/etc/xdg:"};
  EXPECT_EQ(configDirs(), (Dirs{"/etc/xdg/xdg-desk", "/usr/local/etc/xdg"}));
  for (const char* none : {static_cast<const char*>(nullptr), "", ":", "relative:other"}) {
    env.set("XDG_CONFIG_DIRS", none);
    EXPECT_EQ(configDirs(), Dirs{"/etc/xdg"}) << (none ? none : "unset");
  }
}

}  // namespace
}  // namespace orvane::files
