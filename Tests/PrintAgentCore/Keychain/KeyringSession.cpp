/*
 * Runs D-Bus and keyring daemons as child processes in a temporary folder, and gives tests the
 * means to stop, freeze, lock and unlock them. Every child starts through spawn: runProcess waits
 * for a command to end, while the daemons keep running until stopProcess reaps them. A keyring
 * needs its bus first, since the daemon gets that bus's address in its environment. Locking and
 * unlocking act on the session bus of the calling process, so DBUS_SESSION_BUS_ADDRESS must
 * already name the intended one.
 */
#include "KeyringSession.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Support/ChildProcess.hpp"

namespace orvane::test {
namespace {

// Shared by start and unlockLoginCollection: a restarted daemon must be able to open the
// collection that an earlier start left in the same home folder.
constexpr const char* kPassword = "throw-away-test-password";

// The caller owns both descriptors and the process: it closes the first and reaps the second.
// stdoutFd stays -1 when the output was not piped.
struct Spawned {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
};

Spawned spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env, bool pipeStdout) {
  int in[2], out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipeStdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A daemon must not hold the test's own output open.
  const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nothing < 0) throw std::runtime_error("cannot open /dev/null");
  SpawnOptions options;
  options.environment.insert(env.begin(), env.end());
  options.input = in[0];
  options.output = pipeStdout ? out[1] : nothing;
  options.error = nothing;
  Spawned s;
  s.pid = spawnProcess(argv, options);
  // Saved at once, because the close calls below may overwrite errno before the message is built.
  const int failure = errno;
  close(nothing);
  close(in[0]);
  // While this process held a copy of the write end, a reader of out[0] would never see end of
  // file.
  if (pipeStdout) close(out[1]);
  if (s.pid < 0) {
    close(in[1]);
    if (pipeStdout) close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failure));
  }
  s.stdinFd = in[1];
  s.stdoutFd = pipeStdout ? out[0] : -1;
  return s;
}

// A short write resumes where it stopped: if 4 of 10 bytes went out, the next call sends the other
// 6. An error ends the loop without a report.
void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

// Reads one byte at a time so that nothing after the newline is consumed. An empty result can mean
// that the child closed its output without printing.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void stopProcess(pid_t pid) {
  // kill treats 0 and negative numbers as process groups or as every reachable process, so an
  // unset pid must not get that far.
  if (pid <= 0) return;
  // A process halted by SIGSTOP would leave SIGTERM pending, so a frozen keyring has to be resumed
  // first.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  // 200 polls of 10 ms give about two seconds for an orderly exit before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input) {
  Spawned s = spawn(argv, env, true);
  writeAll(s.stdinFd, input);
  // Marks the end of input; a child that reads to the end would otherwise wait forever, and the
  // read loop below with it.
  close(s.stdinFd);
  ProcessResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(s.stdoutFd, buffer, sizeof buffer)) > 0) result.output.append(buffer, std::size_t(n));
  close(s.stdoutFd);
  int status = 0;
  waitpid(s.pid, &status, 0);
  // -1 stands for a child ended by a signal, which no real exit code can equal.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

PrivateBus::PrivateBus() {
  char pattern[] = "/tmp/orvane-keyring.XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  const std::string config = folder_ + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n"
                           "  <listen>unix:path="
                        << folder_
                        << "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  // With --nofork the spawned pid is the daemon itself, so stopProcess reaches it.
  Spawned s = spawn({"dbus-daemon", "--nofork", "--config-file=" + config, "--print-address=1"}, {}, true);
  pid_ = s.pid;
  close(s.stdinFd);
  // Also serves as the wait for startup: it blocks until the daemon prints its address or exits.
  address_ = readLine(s.stdoutFd);
  close(s.stdoutFd);
  if (address_.empty()) {
    stopProcess(pid_);
    throw std::runtime_error("dbus-daemon did not start");
  }
}

PrivateBus::~PrivateBus() {
  stopProcess(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

PrivateKeyring::PrivateKeyring() { start(); }

void PrivateKeyring::start() {
  const std::string home = bus_.folder() + "/home";
  const std::string runtime = bus_.folder() + "/runtime";
  // On a start after stop the folders already exist and mkdir just fails, which leaves the stored
  // items in place for the new daemon.
  mkdir(home.c_str(), 0700);
  mkdir(runtime.c_str(), 0700);
  Spawned s = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                    {{"HOME", home},
                     {"XDG_RUNTIME_DIR", runtime},
                     {"XDG_DATA_HOME", home + "/.local/share"},
                     {"DBUS_SESSION_BUS_ADDRESS", address()}},
                    false);
  pid_ = s.pid;
  writeAll(s.stdinFd, kPassword);
  close(s.stdinFd);
  // Ready once the default collection answers.
  for (int i = 0; i < 500; ++i) {
    auto r = runProcess({"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.secrets",
                         "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
    // A reply alone is not enough: with no default collection the alias resolves to "/", so the
    // path must name a real one.
    if (r.exitCode == 0 && r.output.find("/org/freedesktop/secrets/collection/") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A throw from the constructor skips the destructor, so the daemon has to be stopped here.
  stopProcess(pid_);
  pid_ = -1;
  throw std::runtime_error("gnome-keyring-daemon did not come up");
}

void PrivateKeyring::stop() {
  stopProcess(pid_);
  // Makes a later stopProcess do nothing, rather than signal a pid the system may have reused.
  pid_ = -1;
}

PrivateKeyring::~PrivateKeyring() { stopProcess(pid_); }

void lockLoginCollection() {
  auto r = runProcess({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                       "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                       "array:objpath:/org/freedesktop/secrets/collection/login"});
  if (r.exitCode != 0) throw std::runtime_error("cannot lock the keyring");
}

void unlockLoginCollection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  auto fail = [&](const char* what) {
    // The message is copied before the error that owns it is freed.
    std::string text = std::string(what) + (error ? std::string(": ") + error->message : "");
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  };
  if (!bus) fail("no session bus");
  // A plain session: the password travels over the private bus unencrypted, which is all a test needs.
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!opened) {
    g_object_unref(bus);
    fail("cannot open a Secret Service session");
  }
  const gchar* session = nullptr;
  GVariant* output = nullptr;
  // output is a new reference to release, but session only points into opened, which must
  // therefore outlive the building of secret.
  g_variant_get(opened, "(v&o)", &output, &session);
  const std::string password = kPassword;
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GVariant* unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
  // Checked only after the releases above, because fail throws.
  if (!unlocked) fail("cannot unlock the keyring");
  g_variant_unref(unlocked);
}

ProcessResult runChildTest(const std::string& name, const std::string& busAddress) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The filter picks a single test, e.g. "Locked" runs KeychainChild.Locked; the variable below
  // keeps that fixture from skipping it.
  return runProcess({self, "--gtest_filter=KeychainChild." + name},
                    {{"ORVANE_KEYCHAIN_CHILD", "1"}, {"DBUS_SESSION_BUS_ADDRESS", busAddress}});
}

bool isChildProcess() { return std::getenv("ORVANE_KEYCHAIN_CHILD") != nullptr; }

void PrivateKeyring::freeze() {
  // Unlike stop, this keeps the daemon connected to the bus, so calls reach it but get no answer.
  kill(pid_, SIGSTOP);
  frozen_ = true;
}

void PrivateKeyring::thaw() {
  kill(pid_, SIGCONT);
  frozen_ = false;
}

// A bracketed line opens an item, so "[/a/1]" gives path "/a/1". Other lines split at the first "
// = ", so "label = x = y" gives label "x = y"; those before the first item are dropped.
std::vector<std::map<std::string, std::string>> parseSecretToolSearch(const std::string& output) {
  std::vector<std::map<std::string, std::string>> items;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      items.push_back({{"path", line.substr(1, line.size() - 2)}});
      continue;
    }
    auto eq = line.find(" = ");
    if (eq != std::string::npos && !items.empty()) items.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return items;
}

}  // namespace orvane::test
