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
    environment.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    environment.set("HOME", home.path().string());
  }

  std::filesystem::path entry() const {
    return home.path() / "config" / "autostart" /
           (Bundle::main().text(kBundleIdentifierKey).value_or("") + ".desktop");
  }
  bool flagSet() const {
    return readFile(LoginItem::settingsFile()).find("loginItemDefaultApplied=true") != std::string::npos;
  }

  test::TemporaryFolder home;
  test::ScopedEnvironment environment;
  test::LogCapture log;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoginItemTest, TheFirstPairingSwitchesOpenAtLoginOnAndLaterOnesNeverTouchItAgain) {
  EXPECT_EQ(LoginItem::settingsFile(),
            home.path() / "config" / Bundle::main().text(kBundleIdentifierKey).value_or("") / "settings.ini");
  EXPECT_EQ(LoginItem::mainApp().entry(), entry());
  LoginItem::applyDefaultAfterPairing();
  EXPECT_EQ(LoginItem::mainApp().status(), Status::enabled);
  // Without a per-user installation the entry starts this very program.
  EXPECT_NE(readFile(entry()).find("\nExec=" + std::filesystem::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos);
  EXPECT_TRUE(flagSet());

  // The user switches it off; the next pairing leaves it off.
  EXPECT_TRUE(LoginItem::set(false));
  EXPECT_EQ(LoginItem::mainApp().status(), Status::notRegistered);
  LoginItem::applyDefaultAfterPairing();
  EXPECT_EQ(LoginItem::mainApp().status(), Status::notRegistered);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoginItemTest, ARegistrationThatFailsIsLoggedLeavesTheFlagUnsetAndTheNextPairingTriesAgain) {
  std::filesystem::create_directories(home.path() / "config");
  // A file where the autostart folder belongs: a failure that root cannot write past.
  std::ofstream(home.path() / "config" / "autostart") << "";
  LoginItem::applyDefaultAfterPairing();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "Open at login could not be changed: The autostart entry " + entry().string() +
                                " could not be written: Not a directory.");
  EXPECT_FALSE(flagSet());
  EXPECT_FALSE(LoginItem::set(true));
  EXPECT_EQ(log.lines().size(), 2u);

  std::filesystem::remove(home.path() / "config" / "autostart");
  LoginItem::applyDefaultAfterPairing();
  EXPECT_EQ(LoginItem::mainApp().status(), Status::enabled);
  EXPECT_TRUE(flagSet());
}

TEST_F(LoginItemTest, TheEntryStartsThePerUserLauncherWhenThereIsOne) {
  auto launcher = home.path() / ".local" / "bin" / std::string(kProgramName);
  std::filesystem::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "#!/bin/sh\n";
  ASSERT_TRUE(LoginItem::set(true));
  EXPECT_NE(readFile(entry()).find("\nExec=" + launcher.string() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane
