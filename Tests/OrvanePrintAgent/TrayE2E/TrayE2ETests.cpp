// The installed program from start to Quit, as a user and the desktop meet it: its tray item
// read over D-Bus as the tray host reads it, a pairing link opened through the desktop's scheme
// handler, the dialogs driven with xdotool, a label printed once through cupsd, a support log
// sent, a second copy refused, and Quit.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "PrintAgentCore/AgentStatus.hpp"
#include "Support/Desktop/TrayRig.hpp"
#include "Support/PDFWriter.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using namespace tray;

// --- Windows, as xdotool sees them ---

std::vector<std::string> windowsOf(pid_t pid) {
  std::string out;
  run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null", &out);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

std::string waitForWindow(pid_t pid, std::chrono::milliseconds limit = 20s) {
  std::string window;
  test::waitUntil(
      [&] {
        auto ids = windowsOf(pid);
        if (ids.empty()) return false;
        window = ids.back();
        return true;
      },
      limit);
  return window;
}

bool waitForNoWindow(pid_t pid, std::chrono::milliseconds limit = 10s) {
  return test::waitUntil([&] { return windowsOf(pid).empty(); }, limit);
}

void focus(const std::string& window) {
  run("xdotool windowactivate --sync " + window + " 2>/dev/null || xdotool windowfocus --sync " + window);
  std::this_thread::sleep_for(150ms);
}

void keys(const std::string& window, const std::string& keys) {
  focus(window);
  run("xdotool key --clearmodifiers " + keys);
}

void type(const std::string& window, const std::string& text) {
  focus(window);
  run("xdotool type --delay 20 -- '" + text + "'");
}

// Clicks in the window at a point given from its lower right corner.
void clickFromCorner(const std::string& window, int fromRight, int fromBottom) {
  std::string geometry;
  run("xdotool getwindowgeometry --shell " + window, &geometry);
  std::smatch m;
  int w = 0, h = 0;
  if (std::regex_search(geometry, m, std::regex("WIDTH=(\\d+)"))) w = std::stoi(m[1]);
  if (std::regex_search(geometry, m, std::regex("HEIGHT=(\\d+)"))) h = std::stoi(m[1]);
  focus(window);
  run("xdotool mousemove --window " + window + " " + std::to_string(w - fromRight) + " " + std::to_string(h - fromBottom) +
      " click 1");
}

void screenshot(const std::filesystem::path& to) { run("import -window root '" + to.string() + "' 2>/dev/null"); }

// Of the items a user can choose, only Quit has an access key, its "Q".
void expectOneAccessKey(const MenuNode& root) {
  for (const auto& item : root.children) {
    if (item.separator() || !item.enabled()) continue;
    auto shown = item.shown();
    if (shown.text.rfind("Quit ", 0) == 0)
      EXPECT_EQ(shown.accessKeys, std::vector<std::string>{"Q"}) << item.wireLabel();
    else
      EXPECT_TRUE(shown.accessKeys.empty()) << item.wireLabel();
  }
}

// --- The test ---

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test maps the store's host in a mount namespace of its own: run it as root (rig/test)";
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "no X server: DISPLAY is not set (rig/setup.d/30-desktop.sh)";
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "no session bus (rig/setup.d/10-keyring.sh)";
    ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered("org.kde.StatusNotifierWatcher"))
        << "no tray host on the session bus (rig/setup.d/40-tray.sh)";
    ASSERT_EQ(test::cupsRigProblem(), "");

    home = folder.path() / "home";
    runtime = folder.path() / "runtime";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    // The store, under the development host's name in this test's mount namespace.
    try {
      storeHost = std::make_unique<StoreHost>(folder);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    store = storeHost->store.get();

    env = {{"HOME", home.string()},
           {"XDG_RUNTIME_DIR", runtime.string()},
           {"XDG_DATA_HOME", ""},
           {"XDG_CONFIG_HOME", ""},
           {"XDG_CACHE_HOME", ""},
           {"QT_QPA_PLATFORM", "xcb"},
           {"LANG", "C.UTF-8"}};
    // The installation a user gets from rig/start, with this test's development build.
    try {
      launcher = installFor(home, folder.path() / "install.log");
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    log = folder.path() / "agent.log";
    forgetPairing();
  }

  // The run's keyring outlives each test (and is shared by both build trees): every test starts
  // and ends unpaired.
  static void forgetPairing() { run("secret-tool clear service com.orvane.printagent account pairing 2>/dev/null"); }

  void TearDown() override {
    if (HasFailure()) {
      screenshot(folder.path() / "failure.png");
      std::cerr << "--- agent output ---\n" << readFile(log) << "--- requests:";
      if (store)
        for (auto& r : store->seen()) std::cerr << " " << r;
      std::cerr << "\n";
    }
    // ORVANE_E2E_KEEP=<folder>: keep the run's files (screenshots, logs, the installation).
    if (const char* keep = std::getenv("ORVANE_E2E_KEEP")) {
      std::error_code ignored;
      std::filesystem::copy(folder.path(), keep, std::filesystem::copy_options::recursive, ignored);
    }
    agent.kill();
    forgetPairing();
    storeHost.reset();
  }

  std::string dataFolder() const { return (home / ".local/share/com.orvane.printagent").string(); }

  test::TemporaryFolder folder;
  std::filesystem::path home, runtime, launcher, log;
  std::unique_ptr<StoreHost> storeHost;
  Store* store = nullptr;
  std::map<std::string, std::string> env;
  Process agent;
};

TEST_F(TrayE2E, PairsPrintsSendsALogAndQuits) {
  test::BackendQueue queue("TrayE2E");
  using Connection = AgentStatus::Connection;
  const std::string heading = "DEV build ";

  // Names as stores and CUPS give them: underscores, ampersands.
  const std::string storeName = "Corner_Shop & Co";
  const std::string printerName = "Brother_QL_820NWB Labels & Tags & More";
  store->nameStore(storeName);

  // Start: the tray item appears, unpaired.
  agent = spawn({launcher.string()}, env, log);
  ASSERT_GT(agent.pid, 0);
  Tray tray(agent.pid);
  ASSERT_TRUE(tray.waitForItem(20s)) << "the program's item never registered with the tray host";
  ASSERT_TRUE(test::waitUntil([&] { return tray.toolTipTitle() == AgentStatus::unpaired().title(); }, 10s))
      << tray.toolTipTitle();
  EXPECT_EQ(tray.text("Title"), "Orvane Print Agent");
  {
    auto items = describe(tray.menu());
    ASSERT_GE(items.size(), 6u);
    EXPECT_EQ(items[0].substr(0, heading.size()), heading) << "development builds start with their heading";
    EXPECT_NE(items[0].find(developmentHost()), std::string::npos);
    std::vector<std::string> rest(items.begin() + 1, items.end());
    std::vector<std::string> expected{"-", AgentStatus::unpaired().title() + " (off)"};
    if (auto detail = AgentStatus::unpaired().detail()) expected.push_back(*detail + " (off)");
    for (std::string s : {"-", "Pair with Labelcrest\u2026", "-", "Quit Orvane Print Agent"}) expected.push_back(s);
    EXPECT_EQ(rest, expected);
    expectOneAccessKey(tray.menu());
  }

  // A pairing link opened through the desktop's handler of the scheme: a second process hands
  // it over; the confirmation opens (the link carried the code). Cancel it.
  std::string gio;
  ASSERT_EQ(run("env HOME='" + home.string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_RUNTIME_DIR='" + runtime.string() +
                    "' gio open 'orvane-print-agent://pair?code=" + kCode + "' 2>&1",
                &gio),
            0)
      << gio;
  std::string confirm = waitForWindow(agent.pid);
  ASSERT_FALSE(confirm.empty()) << "no confirmation after the link";
  {
    std::string named;
    run("xdotool search --onlyvisible --name '^Orvane Print Agent$'", &named);
    EXPECT_EQ(std::count(named.begin(), named.end(), '\n'), 1) << "the copy that handed the link over showed a window";
  }
  EXPECT_TRUE(test::waitUntil([&] { return store->count("lookup") == 1; }, 5s));
  keys(confirm, "Escape");
  ASSERT_TRUE(waitForNoWindow(agent.pid));
  EXPECT_EQ(store->count("redeem"), 0u);

  // The menu's pairing item: the code dialog, then the confirmation; Connect after its hold.
  ASSERT_TRUE(tray.click("Pair with Labelcrest\u2026"));
  std::string codeDialog = waitForWindow(agent.pid);
  ASSERT_FALSE(codeDialog.empty()) << "no code dialog from the menu";
  type(codeDialog, kCode);
  keys(codeDialog, "Return");
  ASSERT_TRUE(test::waitUntil([&] { return store->count("lookup") == 2; }, 10s));
  ASSERT_TRUE(test::waitUntil([&] {
    auto w = windowsOf(agent.pid);
    return !w.empty() && w.back() != codeDialog;
  }, 10s));
  confirm = windowsOf(agent.pid).back();
  keys(confirm, "Return");  // Return never presses Connect
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(store->count("redeem"), 0u);
  screenshot(folder.path() / "confirmation.png");
  clickFromCorner(confirm, 60, 30);  // Connect: the first button, rightmost in the bottom row
  ASSERT_TRUE(test::waitUntil([&] { return store->count("redeem") == 1; }, 10s)) << "Connect was not pressed";

  const auto connected = AgentStatus::paired(storeName, Connection::connected);
  ASSERT_TRUE(test::waitUntil([&] { return tray.toolTipTitle() == connected.title(); }, 20s)) << tray.toolTipTitle();
  {
    auto items = describe(tray.menu());
    EXPECT_NE(std::find(items.begin(), items.end(), "Connected to Corner_Shop & Co (off)"), items.end())
        << ::testing::PrintToString(items);
    expectOneAccessKey(tray.menu());
    EXPECT_NE(std::find(items.begin(), items.end(), "Pair with Another Store\u2026"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "Send Log to Support\u2026"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "Open at Login [x]"), items.end())
        << "the first pairing switches open at login on";
  }

  // A job: printed once on the test queue, reported, and listed.
  store->offer(queue.name(), test::pdfBytes(test::PDFPage{}), printerName);
  ASSERT_TRUE(test::waitUntil([&] { return !store->results().empty(); }, 30s)) << "no result reached the store";
  EXPECT_EQ(store->results()[0].value("outcome", ""), "done");
  std::this_thread::sleep_for(1s);
  int printed = 0;
  for (auto& f : std::filesystem::directory_iterator(queue.folder()))
    if (f.path().extension() == ".pdf") ++printed;
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(store->results().size(), 1u);
  {
    MenuNode root = tray.menu();
    const MenuNode* recent = nullptr;
    for (auto& item : root.children)
      if (item.label() == "Recent Print Jobs") recent = &item;
    ASSERT_NE(recent, nullptr);
    ASSERT_EQ(recent->children.size(), 1u);
    const std::string line = recent->children[0].label();
    const std::string tail = " \u00B7 Brother_QL_820NWB Labels & Tags & More \u00B7 Printed";
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << recent->children[0].wireLabel();
  }

  // A support log through the menu and its two dialogs.
  ASSERT_TRUE(tray.click("Send Log to Support\u2026"));
  std::string consent = waitForWindow(agent.pid);
  ASSERT_FALSE(consent.empty());
  type(consent, "Labels come out blank");
  keys(consent, "Return");  // Send
  ASSERT_TRUE(test::waitUntil([&] { return !store->supportLogs().empty(); }, 20s));
  EXPECT_EQ(store->supportLogs()[0].value("note", ""), "Labels come out blank");
  std::string outcome;
  ASSERT_TRUE(test::waitUntil([&] {
    auto w = windowsOf(agent.pid);
    if (w.empty() || w.back() == consent) return false;
    outcome = w.back();
    return true;
  }, 10s));
  keys(outcome, "Return");  // OK
  ASSERT_TRUE(waitForNoWindow(agent.pid));

  // A second copy without a link: the alert, then exit status 0; the first copy stays.
  Process second = spawn({launcher.string()}, env, folder.path() / "second.log");
  std::string alert = waitForWindow(second.pid);
  ASSERT_FALSE(alert.empty()) << "the second copy showed no alert";
  EXPECT_FALSE(Tray(second.pid).find()) << "the second copy made a tray item";
  keys(alert, "Return");
  EXPECT_EQ(second.wait(10s), std::optional<int>(0));
  EXPECT_FALSE(agent.wait(0ms));

  // Arguments that are no pairing link, Qt's own options among them, are not handed over: the
  // copy says the program is running, as one started without any.
  Process third = spawn({launcher.string(), "-style", "fusion", "--open", "notes.txt"}, env, folder.path() / "third.log");
  alert = waitForWindow(third.pid);
  ASSERT_FALSE(alert.empty()) << "a copy started with other arguments showed no alert: " << readFile(folder.path() / "third.log");
  keys(alert, "Return");
  EXPECT_EQ(third.wait(10s), std::optional<int>(0));
  EXPECT_FALSE(agent.wait(0ms));

  // Quit from the menu: the process ends; the journal holds the job, reported.
  ASSERT_TRUE(tray.click("Quit Orvane Print Agent"));
  EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
  JSON journal = JSON::parse(readFile(dataFolder() + "/jobs.json"));
  EXPECT_EQ(journal.value("version", 0), 1);
  EXPECT_NE(journal.dump().find(kJob), std::string::npos);
  EXPECT_NE(journal.dump().find("reported"), std::string::npos);
  EXPECT_EQ(store->redeemedBy().empty(), false);
}

// Without Qt's GLib event loop nothing would ever be served: the program says so and ends,
// instead of hanging with no tray item. Where the machine has no system log socket, the line
// is on standard error.
TEST_F(TrayE2E, RefusesToRunWithoutQtsGLibEventLoop) {
  auto withoutGLib = env;
  withoutGLib["QT_NO_GLIB"] = "1";
  agent = spawn({launcher.string()}, withoutGLib, log);
  ASSERT_GT(agent.pid, 0);
  EXPECT_EQ(agent.wait(20s), std::optional<int>(1)) << readFile(log);
  struct stat socket {};
  if (::stat("/dev/log", &socket) != 0 || !S_ISSOCK(socket.st_mode)) {
    EXPECT_NE(readFile(log).find("Orvane Print Agent: cannot run with Qt's GLib event loop switched off (QT_NO_GLIB); "
                                 "not starting\n"),
              std::string::npos)
        << readFile(log);
  }
}

TEST_F(TrayE2E, ACrashRecordThatCannotBeReadIsDeletedAndTheAgentStillStarts) {
  // Where the development build's crash client keeps its records, as a crash would have left one.
  const auto queue = home / ".cache" / "com.orvane.printagent";
  std::filesystem::create_directories(queue);
  const auto record = queue / ("00000000000000001000-" + std::string(32, 'a') + ".crash");
  std::ofstream(record, std::ios::binary) << "orvane-crash 1\noptions\n";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "with the record" : "the start after");
    agent = spawn({launcher.string()}, env, log);
    ASSERT_GT(agent.pid, 0);
    Tray tray(agent.pid);
    ASSERT_TRUE(tray.waitForItem(20s)) << "the program's item never registered with the tray host";
    EXPECT_TRUE(test::waitUntil([&] { return !std::filesystem::exists(record); }, 10s)) << "the record was kept";
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(agent.wait(0ms)) << "the agent ended";
    for (auto& f : std::filesystem::directory_iterator(queue)) {
      const auto name = f.path().filename().string();
      EXPECT_FALSE(name.starts_with("00000000000000001000-")) << "left in the queue: " << name;
    }
    ASSERT_TRUE(tray.click("Quit Orvane Print Agent"));
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
  }
}

// Base64 of the Ed25519 signature of `bytes` by the updating build's publisher key.
std::string signedByPublisher(const std::filesystem::path& scratch, const std::string& bytes) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  std::string out;
  run("openssl pkeyutl -sign -rawin -inkey '" ORVANE_E2E_UPDATE_KEY "' -in '" + scratch.string() + "' | base64 -w0", &out);
  return out;
}

TEST_F(TrayE2E, AnUpdateArchiveThatCannotBeReadIsRefusedAndTheAgentStillStarts) {
  try {
    launcher = installFor(home, folder.path() / "install-updating.log", ORVANE_E2E_UPDATING_PROGRAM);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // A zip that libarchive fails on without saying why, signed as the publisher signs.
  const std::string archive = std::string("PK00", 4) + std::string(26, '\0');
  const std::string item = JSON{{"version", "999.0.0"},
                                {"archive", "https://" + developmentHost() + "/updates/archive"},
                                {"length", archive.size()},
                                {"signature", signedByPublisher(folder.path() / "archive", archive)}}
                               .dump();
  store->publishUpdate(JSON{{"item", item}, {"signature", signedByPublisher(folder.path() / "item", item)}}.dump(), archive);
  const auto versions = home / ".local/lib/com.orvane.printagent/versions";
  for (std::size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    agent = spawn({launcher.string()}, env, log);
    ASSERT_GT(agent.pid, 0);
    Tray tray(agent.pid);
    ASSERT_TRUE(tray.waitForItem(20s)) << "the program's item never registered with the tray host";
    // The first start downloads the archive; the next finds it downloaded and unpacks it again.
    ASSERT_TRUE(test::waitUntil([&] { return store->count("update-feed") >= start && store->count("update-archive") >= 1; },
                                20s))
        << "the updater never fetched the archive";
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(agent.wait(0ms)) << "the agent ended";
    for (auto& f : std::filesystem::directory_iterator(versions))
      EXPECT_EQ(f.path().filename().string().find("999"), std::string::npos) << "left in versions/: " << f.path();
    ASSERT_TRUE(tray.click("Quit Orvane Print Agent"));
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
  }
}

// A message bus of the test's own, for tray hosts that the test starts and stops. Read with
// gdbus: a connection of this process to a bus that goes away would outlive it.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    address_ = "unix:path=" + (folder / "bus").string();
    daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address_}, {}, folder / "bus.log");
    test::waitUntil([&] { return std::filesystem::exists(folder / "bus"); }, 5s);
  }
  ~PrivateSessionBus() { daemon_.kill(); }
  const std::string& address() const { return address_; }

  // gdbus's answer to a method call, or "" when it failed.
  std::string call(const std::string& arguments) const {
    std::string out;
    return run("gdbus call --address '" + address_ + "' " + arguments + " 2>/dev/null", &out) == 0 ? out : "";
  }
  bool hasWatcher() const {
    return call("-d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "
                "org.kde.StatusNotifierWatcher")
               .find("true") != std::string::npos;
  }
  // The items registered with the watcher.
  std::string items() const {
    return call("-d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m org.freedesktop.DBus.Properties.Get "
                "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
  }

 private:
  std::string address_;
  Process daemon_;
};

TEST_F(TrayE2E, TheIconIsMadeWhenATrayHostAppearsAndAgainWhenItIsReplaced) {
  PrivateSessionBus bus(folder.path() / "bus");
  auto withBus = env;
  withBus["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  auto host = [&](const char* name) {
    auto h = spawn({"gtk-sni-tray-standalone", "-w", "--top"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                   folder.path() / name);
    EXPECT_TRUE(test::waitUntil([&] { return bus.hasWatcher(); }, 10s)) << "the tray host did not come up";
    return h;
  };
  auto registered = [&] { return bus.items().find("':") != std::string::npos || bus.items().find("'org.kde") != std::string::npos; };

  agent = spawn({launcher.string()}, withBus, log);
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(bus.hasWatcher());

  Process first = host("host-1.log");
  EXPECT_TRUE(test::waitUntil(registered, 10s)) << "no item once a tray host appeared: " << bus.items();

  first.kill();
  ASSERT_TRUE(test::waitUntil([&] { return !bus.hasWatcher(); }, 5s));
  Process second = host("host-2.log");
  EXPECT_TRUE(test::waitUntil(registered, 10s)) << "the item did not come back on the new host: " << bus.items();
  second.kill();
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended with its tray host";
}

TEST_F(TrayE2E, WithoutAStatusNotifierHostTheIconDocksInAnXEmbedTray) {
  PrivateSessionBus bus(folder.path() / "xembed-bus");  // no watcher on it
  auto withBus = env;
  withBus["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  agent = spawn({launcher.string()}, withBus, log);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(windowsOf(agent.pid).empty()) << "an icon window without any tray";

  Process trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                          "--SetDockType", "true", "--transparent", "false"},
                         {}, folder.path() / "trayer.log");
  EXPECT_TRUE(test::waitUntil([&] { return !windowsOf(agent.pid).empty(); }, 10s))
      << "the icon never docked in the XEmbed tray";
  trayer.kill();
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended with its tray";
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  // A mount namespace of this process's own, before any thread exists: the bind mounts that
  // point the development host at the local store never reach the rest of the machine.
  if (::geteuid() == 0 && !orvane::tray::enterPrivateMounts()) {
    std::perror("unshare/mount");
    return 1;
  }
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
