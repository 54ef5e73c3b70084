/*
 * Checks open-at-login against real files in a temporary home: the autostart entry, and the
 * settings file with the flag that the default was applied. Pairing goes through
 * applyDefaultAfterPairing, which switches the entry on and sets the flag only on success, so a
 * later pairing either leaves the user's choice alone or tries again. The user's own switch goes
 * through LoginItem::set, and status() reads the outcome back. The fixture redirects the
 * environment before each test body, so the order matters: no path may be worked out before SetUp
 * has run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "OrvanePrintAgent/LoginItem.hpp"
#include "PrintAgentCore/Flavor.hpp"
#include "Support/Environment.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

using test::readFile;
using Status = LoginItemService::Status;

// A user of their own: XDG_CONFIG_HOME and HOME in a temporary folder.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deliberately not the usual .config below HOME, so code that ignored XDG_CONFIG_HOME would
    // write where these tests do not look.
    environment.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    environment.set("HOME", home.path().string());
  }

  std::filesystem::path entry() const {
    return home.path() / "config" / "autostart" /
           (identity.bundleIdentifier + ".desktop");
  }
  bool flagSet() const {
    return readFile(LoginItem::settingsFile(identity)).find("loginItemDefaultApplied=true") != std::string::npos;
  }

  // Declared before the environment, and so destroyed after it: the variables are restored while
  // the folder still exists.
  test::TemporaryFolder home;
  test::ScopedEnvironment environment;
  test::LogCapture log;
  // Taken from the running program's bundle, so the expected paths are built from the identity and
  // not from fixed names.
  const AppIdentity identity = AppIdentity::of(Bundle::main());
};

TEST_F(LoginItemTest, TheFirstPairingSwitchesOpenAtLoginOnAndLaterOnesNeverTouchItAgain) {
  EXPECT_EQ(LoginItem::settingsFile(identity),
            home.path() / "config" / identity.bundleIdentifier / "settings.ini");
  EXPECT_EQ(LoginItem::mainApp(identity).entry(), entry());
  LoginItem::applyDefaultAfterPairing(identity);
  EXPECT_EQ(LoginItem::mainApp(identity).status(), Status::enabled);
  // Without a per-user installation the entry starts this very program.
  EXPECT_NE(readFile(entry()).find("\nExec=" + std::filesystem::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos);
  EXPECT_TRUE(flagSet());

  // The user switches it off; the next pairing leaves it off.
  EXPECT_TRUE(LoginItem::set(identity, false));
  // With no installed entry elsewhere, switching off leaves nothing registered; compare `disabled`
  // in the test with an installed entry.
  EXPECT_EQ(LoginItem::mainApp(identity).status(), Status::notRegistered);
  LoginItem::applyDefaultAfterPairing(identity);
  EXPECT_EQ(LoginItem::mainApp(identity).status(), Status::notRegistered);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoginItemTest, ARegistrationThatFailsIsLoggedLeavesTheFlagUnsetAndTheNextPairingTriesAgain) {
  std::filesystem::create_directories(home.path() / "config");
  // A file where the autostart folder belongs: a failure that root cannot write past.
  std::ofstream(home.path() / "config" / "autostart") << "";
  LoginItem::applyDefaultAfterPairing(identity);
  // Exactly one line: the failure is reported once, not again by each layer it passes through.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "Open at login could not be changed: The autostart entry " + entry().string() +
                                " could not be written: Not a directory.");
  // With the flag set despite the failure, the next pairing would take the default as applied and
  // never try again.
  EXPECT_FALSE(flagSet());
  EXPECT_FALSE(LoginItem::set(identity, true));
  // set() logs its own failure besides returning false, which makes the second line.
  EXPECT_EQ(log.lines().size(), 2u);

  std::filesystem::remove(home.path() / "config" / "autostart");
  LoginItem::applyDefaultAfterPairing(identity);
  EXPECT_EQ(LoginItem::mainApp(identity).status(), Status::enabled);
  EXPECT_TRUE(flagSet());
}

// An entry the desktop itself starts (installed in a folder of XDG_CONFIG_DIRS) is what the
// check mark shows, and switching it off takes.
TEST_F(LoginItemTest, AnInstalledEntryShowsAsOnAndSwitchingOffTakes) {
  test::ScopedEnvironment dirs{"XDG_CONFIG_DIRS", (home.path() / "xdg").string()};
  std::filesystem::create_directories(home.path() / "xdg" / "autostart");
  std::ofstream(home.path() / "xdg" / "autostart" / (identity.bundleIdentifier + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Orvane Print Agent\nExec=/usr/bin/orvane-print-agent\n";
  // Nothing has been written to the user's own folder yet, so this status comes from the installed
  // entry alone.
  EXPECT_EQ(LoginItem::mainApp(identity).status(), Status::enabled);
  EXPECT_TRUE(LoginItem::set(identity, false));
  // The installed file stays where it is, so the result is `disabled` and not `notRegistered`. In
  // the autostart standard, an entry of the same name in the user's folder takes precedence over
  // the installed one.
  EXPECT_EQ(LoginItem::mainApp(identity).status(), Status::disabled);
  EXPECT_TRUE(LoginItem::set(identity, true));
  EXPECT_EQ(LoginItem::mainApp(identity).status(), Status::enabled);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoginItemTest, TheEntryStartsThePerUserLauncherWhenThereIsOne) {
  auto launcher = home.path() / ".local" / "bin" / identity.programName;
  std::filesystem::create_directories(launcher.parent_path());
  // Created without execute permission, so the launcher's presence is enough for it to be chosen
  // over the running program.
  std::ofstream(launcher) << "#!/bin/sh\n";
  ASSERT_TRUE(LoginItem::set(identity, true));
  // The line breaks on both sides make this match the whole Exec line, so extra arguments or a
  // longer path would fail.
  EXPECT_NE(readFile(entry()).find("\nExec=" + launcher.string() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane
