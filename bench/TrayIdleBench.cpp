// What the running tray program costs while it waits: CPU time (also per minute), wake-ups
// (context switches of all its threads), resident memory and its private anonymous part
// (RssAnon: what the program itself allocated, without shared libraries and files) over an interval, paired and connected to a local store
// that holds every long poll, beside the core's runner harness doing the same without Qt, in one
// run; and the time from the program's start to its tray item being registered.
//
// Needs the rig's services (an X server, the tray host, the keyring and cupsd) and root for its
// mount namespace: run it through bench/tray-idle [seconds] (default 60).
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#include "PrintAgentCore/AgentStatus.hpp"
#include "PrintAgentCore/KeychainPairingStore.hpp"
#include "Support/Desktop/TrayRig.hpp"

namespace {

using namespace orvane;
using namespace orvane::tray;

struct Sample {
  double cpuSeconds = 0;
  long switches = 0;
  long rssKiB = 0;
  long anonKiB = 0;
};

long field(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 1);
}

Sample sample(pid_t pid) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  // CPU time to the nanosecond (stat's ticks are 10 ms), summed over the threads, which live
  // as long as the program.
  for (auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    std::string status = readFile(task.path() / "status");
    s.switches += field(status, "voluntary_ctxt_switches") + field(status, "nonvoluntary_ctxt_switches");
    s.cpuSeconds += double(std::atoll(readFile(task.path() / "schedstat").c_str())) / 1e9;
  }
  const std::string status = readFile(proc + "/status");
  s.rssKiB = field(status, "VmRSS");
  s.anonKiB = field(status, "RssAnon");
  return s;
}

void report(const char* what, const Sample& a, const Sample& b, double seconds) {
  const double cpu = b.cpuSeconds - a.cpuSeconds;
  std::printf("%-34s %10.3f %12.1f %14.2f %12ld %12ld\n", what, cpu, cpu * 1000 * 60 / seconds,
              double(b.switches - a.switches) / seconds, b.rssKiB, b.anonKiB);
}

}  // namespace

int main(int argc, char** argv) {
  if (!enterPrivateMounts()) {
    std::fprintf(stderr, "TrayIdleBench needs root for a mount namespace of its own (run it through bench/tray-idle)\n");
    return 1;
  }
  QCoreApplication app(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  if (!std::getenv("DISPLAY") || !QDBusConnection::sessionBus().interface()->isServiceRegistered("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "TrayIdleBench needs the rig's desktop and tray host: run it through bench/tray-idle\n");
    return 1;
  }
  test::TemporaryFolder folder;
  StoreHost host(folder);
  host.store->holdPollsFor(30s);
  const auto home = folder.path() / "home";
  const auto runtime = folder.path() / "runtime";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const auto launcher = installFor(home, folder.path() / "install.log");
  KeychainPairingStore("com.orvane.printagent").save(PairingRecord::paired(DeviceKey(kKey), "Corner Shop", "corner.example", std::nullopt));

  std::printf("%-34s %10s %12s %14s %12s %12s\n", "", "CPU s", "CPU ms/min", "wake-ups/s", "RSS KiB", "anon KiB");
  const std::map<std::string, std::string> env{{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
                                               {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"QT_QPA_PLATFORM", "xcb"}};
  const auto started = std::chrono::steady_clock::now();
  Process program = spawn({launcher.string()}, env, folder.path() / "agent.log");
  Tray tray(program.pid);
  if (!tray.waitForItem(30s)) {
    std::fprintf(stderr, "the program's tray item never registered\n");
    program.kill();
    return 1;
  }
  const double registered = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string connected = AgentStatus::paired("Corner Shop", AgentStatus::Connection::connected).title();
  if (!test::waitUntil([&] { return tray.toolTipTitle() == connected; }, 30s)) {
    std::fprintf(stderr, "the program did not connect: %s\n", tray.toolTipTitle().c_str());
    program.kill();
    return 1;
  }
  std::this_thread::sleep_for(2s);
  Sample before = sample(program.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  report("tray program, paired and connected", before, sample(program.pid), seconds);
  program.kill();
  run("secret-tool clear service com.orvane.printagent account pairing 2>/dev/null");

  // The core alone: the runner harness on the same store (its own key, no heartbeat, no Qt).
  host.store->acceptKey("key-E2E");
  std::filesystem::create_directories(folder.path() / "harness");
  Process harness = spawn({ORVANE_RUNNER_HARNESS, "https://" + developmentHost(), (folder.path() / "harness").string(), "none"},
                          {}, folder.path() / "harness.log");
  test::waitUntil([&] { return host.store->count("poll") > 0 && readFile(folder.path() / "harness.log").find("running") != std::string::npos; }, 20s);
  std::this_thread::sleep_for(2s);
  before = sample(harness.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  report("runner harness (core, no Qt)", before, sample(harness.pid), seconds);
  harness.kill();

  std::printf("start to tray item registered: %.3f s\n", registered);
  return 0;
}
