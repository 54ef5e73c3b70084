/*
 * Drives LoginItemService against temporary configuration folders and checks the autostart entry
 * it writes, reads and removes. The plain tests use just the user's folder, and the SystemEntries
 * fixture adds two system folders to check which entry wins. Most tests put a state on disk, read
 * status(), then register or unregister and read it again. Since the state lives in files, a test
 * can also write an entry by hand, as a desktop or a package would, and expect the service to
 * judge it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "LoginItemService/LoginItemService.hpp"
#include "Support/Environment.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

using test::readFile;
using Status = LoginItemService::Status;

// Gives the value of the first Exec line. The key with its leading newline is 6 characters, hence
// the offset; the search for the end starts at at + 1, because at itself is a newline. In
// "\nExec=/a\n" at is 0, the end is 8, and substr(6, 2) gives "/a". The entry must hold such a
// line after its first one, since a missing key is not handled.
std::string execLine(const std::string& entry) {
  auto at = entry.find("\nExec=");
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

TEST(LoginItemService, RegisteringWritesAnEntryThatStartsTheProgramAndUnregisteringRemovesIt) {
  test::TemporaryFolder config;
  LoginItemService item("com.example.agent", "/opt/example/bin/agent", "Example Agent", config.path());
  EXPECT_EQ(item.entry(), config.path() / "autostart" / "com.example.agent.desktop");
  EXPECT_EQ(item.status(), Status::notRegistered);

  item.registerItem();  // the autostart folder does not exist yet
  EXPECT_EQ(item.status(), Status::enabled);
  const std::string entry = readFile(item.entry());
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Example Agent\n"), std::string::npos);
  EXPECT_EQ(execLine(entry), "/opt/example/bin/agent");
  item.registerItem();  // again: still one entry
  // Counts the folder's files, with {} as the end iterator. A temporary file left beside the entry
  // would make this more than 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(item.entry().parent_path()), {}), 1);

  item.unregisterItem();
  EXPECT_EQ(item.status(), Status::notRegistered);
  EXPECT_FALSE(std::filesystem::exists(item.entry()));
  EXPECT_NO_THROW(item.unregisterItem());  // nothing to remove is no failure
}

// Two layers of escaping meet here. The Exec rules put an argument with a space, dollar or quote
// into double quotes and escape the last two with a backslash; the file format then doubles that
// backslash, so "$" stands in the file as two backslashes and a dollar. A percent sign would start
// a field code, so it is doubled, but it needs no quotes.
TEST(LoginItemService, TheExecLineQuotesWhatTheDesktopWouldOtherwiseSplitOrExpand) {
  struct Case {
    const char* program;
    const char* exec;  // as it stands in the file
  } cases[] = {
      {"/home/a b/bin/agent", R"("/home/a b/bin/agent")"},
      {"/home/ab/100%/agent", "/home/ab/100%%/agent"},
      {"/home/$USER/agent", R"("/home/\\$USER/agent")"},
      {"/home/q\"x/agent", R"("/home/q\\"x/agent")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.program);
    test::TemporaryFolder config;
    LoginItemService item("com.example.agent", c.program, "Example", config.path());
    item.registerItem();
    EXPECT_EQ(execLine(readFile(item.entry())), c.exec);
  }
}

TEST(LoginItemService, AnEntrySwitchedOffByTheDesktopIsNotEnabledAndRegisteringSwitchesItOn) {
  struct Case {
    const char* lines;
    Status status;
  } cases[] = {
      {"Hidden=true\n", Status::disabled},
      {"X-GNOME-Autostart-enabled=false\n", Status::disabled},
      {"X-GNOME-Autostart-enabled = false\n", Status::disabled},
      {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", Status::enabled},
      {"", Status::enabled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.lines);
    test::TemporaryFolder config;
    LoginItemService item("com.example.agent", "/usr/bin/agent", "Example", config.path());
    std::filesystem::create_directories(item.entry().parent_path());
    // The second group also says Hidden=true, yet the case with no extra lines expects enabled. A
    // reader that looked for the key in the whole file instead of the [Desktop Entry] group would
    // fail there.
    std::ofstream(item.entry()) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/agent\n" << c.lines
                                << "[Desktop Action x]\nHidden=true\n";
    EXPECT_EQ(item.status(), c.status);
    item.registerItem();
    EXPECT_EQ(item.status(), Status::enabled);
  }
}

TEST(LoginItemService, TheEntryIsReadAsTheDesktopReadsIt) {
  const std::string head = "[Desktop Entry]\nType=Application\nExec=/usr/bin/agent\n";
  // Holds whole files as std::string, since one of them contains a NUL byte. That literal needs
  // its length of 14: 11 for "Hidden=true", then the NUL, the x and the newline. Without the
  // length the string would end at the NUL and the case would test a plain Hidden=true.
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
  } cases[] = {
      {"the last of repeated keys counts", head + "Hidden=true\nHidden=false\n", Status::enabled},
      {"switched off by the last of them", head + "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-enabled=false\n",
       Status::disabled},
      {"1 is true", head + "Hidden=1\n", Status::disabled},
      {"an enabled key that is no boolean", head + "X-GNOME-Autostart-enabled=yes\n", Status::disabled},
      {"a NUL byte after the value", head + std::string("Hidden=true\0x\n", 14), Status::disabled},
      {"a byte-order mark", "\xEF\xBB\xBF" + head, Status::disabled},
      {"another group first", "[Other]\nA=b\n" + head, Status::disabled},
      {"a line that is no key", head + "not a key\n", Status::disabled},
      {"a localised Hidden is another key", head + "Hidden[de]=true\n", Status::enabled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryFolder config;
    LoginItemService item("com.example.agent", "/usr/bin/agent", "Example", config.path());
    std::filesystem::create_directories(item.entry().parent_path());
    std::ofstream(item.entry(), std::ios::binary) << c.bytes;
    EXPECT_EQ(item.status(), c.status);
    // The static reader must agree with status(), which here has the user's own entry to judge.
    EXPECT_EQ(LoginItemService::readEntry(item.entry()), c.status);
    item.registerItem();
    EXPECT_EQ(item.status(), Status::enabled) << "registering replaces it with an entry the desktop starts";
  }
}

TEST(LoginItemService, AFailedRegistrationSaysWhereAndWhyAndLeavesNothingBehind) {
  test::TemporaryFolder config;
  // A file where the autostart folder belongs: no permission bits that root could pass over.
  std::ofstream(config.path() / "autostart") << "not a folder";
  LoginItemService item("com.example.agent", "/usr/bin/agent", "Example", config.path());
  // The message must name the entry's path as well as the failure. FAIL() covers the case where
  // nothing is thrown, as the checks in the handler would then be skipped.
  try {
    item.registerItem();
    FAIL() << "registered";
  } catch (const LoginItemError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(item.entry().string()), std::string::npos) << text;
    EXPECT_NE(text.find("could not be written"), std::string::npos) << text;
  }
  EXPECT_EQ(item.status(), Status::notRegistered);
  EXPECT_EQ(readFile(config.path() / "autostart"), "not a folder");
  // One item means that just the blocking file is left, with no half-written entry or temporary
  // file next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config.path()), {}), 1);

  // A program path the desktop could not start is refused before anything is written.
  test::TemporaryFolder other;
  // A relative program path has no fixed meaning at login, so it must throw. The missing autostart
  // folder shows that the check comes before any folder is created.
  LoginItemService relative("com.example.agent", "bin/agent", "Example", other.path());
  EXPECT_THROW(relative.registerItem(), LoginItemError);
  EXPECT_FALSE(std::filesystem::exists(other.path() / "autostart"));
}

// The desktop's own entries: one a package or an administrator put into a folder of
// XDG_CONFIG_DIRS starts the program unless the user's entry of the same name says otherwise.
class SystemEntries : public ::testing::Test {
 protected:
  std::filesystem::path dir(int i) const { return folder.path() / ("xdg" + std::to_string(i)); }
  // Builds a new service on each call, so every status in these tests is read from disk and none
  // can come from what an earlier object remembered. dir(1) stands before dir(2), and this order
  // decides which installed entry counts.
  LoginItemService item() const {
    return LoginItemService("com.example.agent", "/usr/bin/agent", "Example", folder.path() / "home", {dir(1), dir(2)});
  }
  // Writes an installed entry in system folder i, replacing one that is there. The lines land
  // inside the [Desktop Entry] group because no other group follows.
  void install(int i, const std::string& lines) const {
    std::filesystem::create_directories(dir(i) / "autostart");
    std::ofstream(dir(i) / "autostart" / "com.example.agent.desktop")
        << "[Desktop Entry]\nType=Application\nName=Example\nExec=/usr/bin/agent\n" << lines;
  }
  std::string system(int i) const { return readFile(dir(i) / "autostart" / "com.example.agent.desktop"); }

  test::TemporaryFolder folder;
};

TEST_F(SystemEntries, AnInstalledEntryIsOnAndSwitchingOffOverridesItForThisUserOnly) {
  install(2, "");
  const std::string installed = system(2);
  EXPECT_EQ(item().status(), Status::enabled);

  item().unregisterItem();
  EXPECT_EQ(item().status(), Status::disabled);
  // Deleting the user's entry would not be enough here, as the installed one would start the
  // program again. Unregistering therefore has to leave a user's entry that hides it, and the
  // installed file must keep its bytes.
  EXPECT_NE(readFile(item().entry()).find("\nHidden=true\n"), std::string::npos);
  EXPECT_EQ(system(2), installed);

  item().registerItem();
  EXPECT_EQ(item().status(), Status::enabled);
  item().unregisterItem();
  EXPECT_EQ(item().status(), Status::disabled);
  EXPECT_EQ(system(2), installed);
}

TEST_F(SystemEntries, AnInstalledEntrySwitchedOffStaysOffUntilRegisteringSwitchesItOn) {
  for (std::string off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    SCOPED_TRACE(off);
    // The second round must start without the user's folder of the first, or an entry there could
    // decide the status instead of the newly installed one.
    std::filesystem::remove_all(folder.path() / "home");
    install(2, off);
    EXPECT_EQ(item().status(), Status::disabled);
    item().registerItem();
    EXPECT_EQ(item().status(), Status::enabled);
    // Off again: the user's entry goes, and the installed one keeps the program off by itself.
    item().unregisterItem();
    EXPECT_EQ(item().status(), Status::disabled);
    EXPECT_FALSE(std::filesystem::exists(item().entry()));
  }
}

TEST_F(SystemEntries, TheUsersEntryAndThenTheFirstFolderCount) {
  install(2, "");
  install(1, "Hidden=true\n");
  EXPECT_EQ(item().status(), Status::disabled) << "the first folder of XDG_CONFIG_DIRS wins";
  item().registerItem();
  EXPECT_EQ(item().status(), Status::enabled);

  // With the hidden entry gone from dir(1), the enabled one in dir(2) is what the system offers.
  // The disabled status below can then come from the user's entry alone.
  std::filesystem::remove(dir(1) / "autostart" / "com.example.agent.desktop");
  std::filesystem::create_directories(item().entry().parent_path());
  std::ofstream(item().entry()) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/agent\nX-GNOME-Autostart-enabled=false\n";
  EXPECT_EQ(item().status(), Status::disabled) << "the user's entry overrides the installed one";
}

TEST_F(SystemEntries, SwitchingOffFailsWhenTheInstalledEntryWouldStillStartTheProgram) {
  install(1, "");
  std::filesystem::create_directories(folder.path() / "home");
  // A file in place of the autostart folder keeps the overriding entry from being written.
  // Unregistering must then throw, because the installed entry still starts the program and a
  // quiet return would claim otherwise.
  std::ofstream(folder.path() / "home" / "autostart") << "not a folder";
  EXPECT_THROW(item().unregisterItem(), LoginItemError);
  EXPECT_EQ(item().status(), Status::enabled);
}

TEST(LoginItemService, TheSystemFoldersComeFromXDGConfigDirs) {
  using Dirs = std::vector<std::filesystem::path>;
  test::ScopedEnvironment env{"XDG_CONFIG_DIRS", "/etc/xdg/xdg-desk:relative::/usr/local/etc/xdg"};
  EXPECT_EQ(LoginItemService::defaultConfigDirs(), (Dirs{"/etc/xdg/xdg-desk", "/usr/local/etc/xdg"}));
  // An empty variable and an unset one both lead to the default of /etc/xdg, so the two are
  // checked separately.
  env.set("XDG_CONFIG_DIRS", "");
  EXPECT_EQ(LoginItemService::defaultConfigDirs(), Dirs{"/etc/xdg"});
  env.unset("XDG_CONFIG_DIRS");
  EXPECT_EQ(LoginItemService::defaultConfigDirs(), Dirs{"/etc/xdg"});
}

}  // namespace
}  // namespace orvane
