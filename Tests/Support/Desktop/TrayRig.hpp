#pragma once
// The rig of the tray application's end-to-end test and benchmark: a store server for the
// development build's host, that host mapped to it (and the run's CA trusted) inside this
// process's mount namespace, child processes, and the tray item read over D-Bus as the tray host
// reads it.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <httplib.h>

#include "PrintAgentCore/Foundation/JSON.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/StoreStub.hpp"
#include "Support/TestServer.hpp"

extern char** environ;

namespace orvane::tray {

using namespace std::chrono_literals;

inline const std::string kCode = "ABCDE12345";
// Redeeming kCode hands out this key, and it is also the one keyed calls must carry until
// acceptKey() changes it.
inline const std::string kKey = "dk_tray_e2e_7c1d";
inline const std::string kJob = "paj_1b4e28ba-2fa1-11d2-883f-0016d3cca427";

inline std::string developmentHost() {
  std::string url = ORVANE_DEVELOPMENT_URL;
  return url.substr(url.find("://") + 3);
}

using test::readFile;

inline int run(const std::string& command, std::string* output = nullptr) { return test::shell(command, output); }

// --- The store server, on port 443 of a loopback address of its own ---

// A certificate for the development host, signed by the run's throw-away CA, made in `folder`.
inline test::StoreStub::Listener developmentHostListener(const std::string& address, const test::TemporaryFolder& folder) {
  const auto& ca = test::Certificates::shared();
  const std::string d = folder.path().string();
  std::ofstream(folder.path() / "host.ext") << "subjectAltName=DNS:" << developmentHost()
                                            << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string script = "cd '" + d + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-keyout host.key -out host.csr -subj '/CN=" + developmentHost() + "' && "
                             "openssl x509 -req -in host.csr -CA '" + ca.caFile.string() + "' -CAkey '" +
                             (ca.folder / "ca.key").string() + "' -CAcreateserial -out host.pem -days 2 "
                             "-extfile host.ext >/dev/null 2>&1";
  if (run(script) != 0) throw std::runtime_error("openssl could not make the store's certificate");
  return {address, 443, folder.path() / "host.pem", folder.path() / "host.key"};
}

// The tests' store as the installed program meets it: keyed calls need kKey, kCode pairs, and a
// poll with nothing to offer is held for 2 s (the server holds it 25 s).
class Store : public test::StoreStub {
 public:
  Store(const std::string& address, const test::TemporaryFolder& folder)
      : StoreStub(developmentHostListener(address, folder)) {
    acceptKey(kKey);
    acceptPairing(kCode, kKey);
    holdPollsFor(2s);
  }

  using StoreStub::offer;
  // Offers the one job kJob for `queue`, with its PDF.
  void offer(const std::string& queue, std::string pdf, const std::string& printerName = "Front Desk Labels") {
    setPDF(std::move(pdf));
    StoreStub::offer({kJob}, queue, printerName);
  }
};

// --- Processes ---

struct Process {
  // Stays -1 when spawn() could not start the program.
  pid_t pid = -1;
  // Set once the child has been reaped. From then on the system may give the pid to another
  // process, so wait() and kill() look here first.
  std::optional<int> exitCode;
  // Waits up to `limit` for the process to end; gives its exit status (-1 for a signal).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (exitCode) return exitCode;
    auto end = std::chrono::steady_clock::now() + limit;
    // Checks at least once, so a zero limit asks whether the process has ended already.
    do {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  void kill() {
    if (pid > 0 && !exitCode) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child, so that no zombie is left and exitCode becomes -1.
      wait(5s);
    }
  }
};

inline Process spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& log) {
  test::SpawnOptions options;
  options.environment.insert(env.begin(), env.end());
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  options.input = nothing;
  options.output = options.error = output;
  Process p;
  p.pid = nothing >= 0 && output >= 0 ? test::spawnProcess(argv, options) : -1;
  if (nothing >= 0) ::close(nothing);
  if (output >= 0) ::close(output);
  return p;
}

// --- The tray as the host reads it ---

// A dbusmenu label as the host shows it: "__" is one "_", and "_x" is x, marked as access key.
struct ShownLabel {
  std::string text;
  std::vector<std::string> accessKeys;  // in the order they appear
};

inline ShownLabel shownLabel(const QString& label) {
  ShownLabel shown;
  QString text;
  for (qsizetype i = 0; i < label.size(); ++i) {
    if (label[i] == QLatin1Char('_') && i + 1 < label.size()) {
      ++i;
      if (label[i] != QLatin1Char('_')) shown.accessKeys.push_back(QString(label[i]).toStdString());
    }
    text += label[i];
  }
  shown.text = text.toStdString();
  return shown;
}

struct MenuNode {
  int id = 0;
  QVariantMap properties;
  std::vector<MenuNode> children;
  // The label as the host shows it, and as it travels.
  std::string label() const { return shown().text; }
  ShownLabel shown() const { return shownLabel(properties.value("label").toString()); }
  std::string wireLabel() const { return properties.value("label").toString().toStdString(); }
  bool separator() const { return properties.value("type").toString() == "separator"; }
  bool enabled() const { return !properties.contains("enabled") || properties.value("enabled").toBool(); }
};

// Reads one (ia{sv}av) structure: id, properties, children. The reads must follow that order
// exactly. Each child comes wrapped in a variant, which is unwrapped before the recursion.
inline MenuNode readNode(const QDBusArgument& arg) {
  MenuNode node;
  arg.beginStructure();
  arg >> node.id >> node.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return node;
}

// One line per item, as in the application's own menu tests: "-", "(off)", "[x]" / "[ ]", "> N".
inline std::vector<std::string> describe(const MenuNode& root) {
  std::vector<std::string> out;
  for (const auto& item : root.children) {
    if (item.properties.value("visible", true).toBool() == false) continue;
    if (item.separator()) {
      out.push_back("-");
      continue;
    }
    std::string line = item.label();
    if (!item.children.empty()) line += " > " + std::to_string(item.children.size());
    if (item.properties.value("toggle-type").toString() == "checkmark")
      line += item.properties.value("toggle-state").toInt() == 1 ? " [x]" : " [ ]";
    if (!item.enabled()) line += " (off)";
    out.push_back(line);
  }
  return out;
}

// waitForItem() or find() must have succeeded before the other calls: until then service_ and
// itemPath_ are empty and there is nobody to ask.
class Tray {
 public:
  explicit Tray(pid_t pid, QDBusConnection bus = QDBusConnection::sessionBus()) : pid_(pid), bus_(bus) {}

  // The program's item once it registered with the watcher.
  bool waitForItem(std::chrono::milliseconds limit) {
    return test::waitUntil([&] { return find(); }, limit);
  }
  std::string toolTipTitle() {
    QDBusMessage reply = property("ToolTip");
    if (reply.type() != QDBusMessage::ReplyMessage) return "(no tool tip)";
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    arg.beginArray();
    // The title comes after the icon pixmaps in the structure, so each pixmap has to be read
    // through, though its content is dropped.
    while (!arg.atEnd()) {
      int w, h;
      QByteArray bytes;
      arg.beginStructure();
      arg >> w >> h >> bytes;
      arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title.toStdString();
  }
  std::string text(const char* name) {
    QDBusMessage reply = property(name);
    if (reply.type() != QDBusMessage::ReplyMessage) return "";
    return reply.arguments().at(0).value<QDBusVariant>().variant().toString().toStdString();
  }
  // What the host shows when it opens the menu: AboutToShow(0), then the whole layout.
  MenuNode menu() {
    // Gives the application its chance to update the menu before it is read; the answer is not
    // used.
    call("AboutToShow", {0});
    // Parent 0 is the root, depth -1 means all levels, and an empty name list asks for all
    // properties. The reply holds the revision first and the layout second.
    QDBusMessage reply = call("GetLayout", {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
  }
  // Clicks the item with this label (looked up in a freshly opened menu).
  bool click(const std::string& label) {
    // Looks only at the top level and compares labels as sent, so a mnemonic underscore must be in
    // `label`, unlike in the lines of describe(). True means that the item was found and the click
    // sent, not that the application acted on it.
    MenuNode root = menu();
    for (const auto& item : root.children) {
      if (item.label() == label) {
        // The event's data argument has the D-Bus type variant, hence the explicit QDBusVariant
        // around an empty string; 0u makes the timestamp unsigned as the interface demands.
        call("Event", {item.id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
        return true;
      }
    }
    return false;
  }
  QString service() const { return service_; }

  bool find() {
    QDBusMessage get = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("RegisteredStatusNotifierItems");
    QDBusMessage reply = bus_.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    for (const QString& entry : reply.arguments().at(0).value<QDBusVariant>().variant().toStringList()) {
      QString name = entry.section('/', 0, 0);
      // An entry may be a bus name with a path or a bus name alone: ":1.52/Item/A" gives ":1.52"
      // and "/Item/A", while ":1.52" alone gets the default path.
      QString path = entry.contains('/') ? "/" + entry.section('/', 1) : QStringLiteral("/StatusNotifierItem");
      auto owner = bus_.interface()->servicePid(name);
      // Matching the owner's process id passes over the items of other programs on the same
      // session bus.
      if (owner.isValid() && static_cast<pid_t>(owner.value()) == pid_) {
        service_ = name;
        itemPath_ = path;
        return true;
      }
    }
    return false;
  }
 private:
  QDBusMessage property(const char* name) {
    QDBusMessage get = QDBusMessage::createMethodCall(service_, itemPath_, "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
    return bus_.call(get, QDBus::Block, 2000);
  }
  QDBusMessage call(const char* method, const QVariantList& args) {
    // The menu is asked for at this fixed path; the item's own Menu property is not consulted.
    QDBusMessage m = QDBusMessage::createMethodCall(service_, "/MenuBar", "com.canonical.dbusmenu", method);
    m.setArguments(args);
    return bus_.call(m, QDBus::Block, 5000);
  }

  pid_t pid_;
  QDBusConnection bus_;
  QString service_;
  QString itemPath_;
};

// The store on port 443 of a fresh loopback address, which the development host names in this
// process's mount namespace (see enterPrivateMounts); the run's CA is trusted there. Throws when
// no address could be had or the namespace cannot be changed.
struct StoreHost {
  std::string address;
  std::unique_ptr<Store> store;

  explicit StoreHost(const test::TemporaryFolder& folder) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 20 && !store; ++attempt) {
      address = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(1 + random() % 250) + "." +
                std::to_string(2 + random() % 250);
      try {
        store = std::make_unique<Store>(address, folder);
      } catch (const std::exception&) {
        if (attempt == 19) throw;
      }
    }
    std::ofstream(folder.path() / "hosts") << readFile("/etc/hosts") << "\n" << address << " " << developmentHost() << "\n";
    // The system's authorities and the run's CA, both as the bundle and as a hashed folder
    // entry, as update-ca-certificates would install them.
    const auto certs = folder.path() / "certs";
    const std::string ca = test::Certificates::shared().caFile.string();
    if (run("cp -a /etc/ssl/certs '" + certs.string() + "' && cp '" + ca + "' '" + certs.string() +
            "/orvane-test-ca.pem' && openssl rehash '" + certs.string() + "' >/dev/null 2>&1") != 0)
      throw std::runtime_error("cannot add the run's CA to a copy of the system's authorities");
    std::ofstream(certs / "ca-certificates.crt", std::ios::trunc)
        << readFile("/etc/ssl/certs/ca-certificates.crt") << "\n" << readFile(ca);
    if (::mount((folder.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(certs.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error(std::string("cannot map the store's host: ") + std::strerror(errno));
  }
  ~StoreHost() {
    ::umount("/etc/ssl/certs");
    ::umount("/etc/hosts");
  }
};

// A mount namespace of this process's own; call first in main, before any thread exists, so that
// the bind mounts of StoreHost never reach the rest of the machine. False when not root.
inline bool enterPrivateMounts() {
  if (::geteuid() != 0) return false;
  // The new namespace must come first, or the change would hit the machine's own mounts. A copied
  // namespace can still share mount events with its origin; making the whole tree private ends
  // that.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Installs the development build for the user whose home is `home`, as rig/start installs the
// product; gives the launcher. Throws with the installer's output when it fails.
inline std::filesystem::path installFor(const std::filesystem::path& home, const std::filesystem::path& logFile,
                                        const std::string& program = ORVANE_E2E_PROGRAM) {
  if (run("env HOME='" + home.string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" ORVANE_E2E_SOURCE_DIR
          "/rig/install-user' '" ORVANE_E2E_BUILD_DIR "' '" + program + "' >'" + logFile.string() + "' 2>&1") != 0)
    throw std::runtime_error("rig/install-user failed: " + readFile(logFile));
  return home / ".local/bin/orvane-print-agent";
}

}  // namespace orvane::tray
