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
#include <spawn.h>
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

#include <httplib.h>

#include "PrintAgentCore/Foundation/JSON.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/TestServer.hpp"

extern char** environ;

namespace orvane::tray {

using namespace std::chrono_literals;

inline const std::string kCode = "ABCDE12345";
inline const std::string kKey = "dk_tray_e2e_7c1d";
inline const std::string kJob = "paj_1b4e28ba-2fa1-11d2-883f-0016d3cca427";

inline std::string developmentHost() {
  std::string url = ORVANE_DEVELOPMENT_URL;
  return url.substr(url.find("://") + 3);
}

using test::readFile;

inline int run(const std::string& command, std::string* output = nullptr) { return test::shell(command, output); }

// --- The store server, on port 443 of a loopback address of its own ---

class Store {
 public:
  Store(const std::string& address, const test::TemporaryFolder& folder) {
    // A certificate for the development host, signed by the run's throw-away CA.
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
    server_ = std::make_unique<httplib::SSLServer>((folder.path() / "host.pem").c_str(), (folder.path() / "host.key").c_str());
    if (!server_->is_valid()) throw std::runtime_error("the store could not load its certificate");
    server_->set_tcp_nodelay(true);
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Idle connections stay open past the 30-second heartbeat, as a production front end keeps
    // them; cpp-httplib would close one after 5 s or 5 requests, and every beat would then pay
    // for a new TLS connection that the agent does not make with its store.
    server_->set_keep_alive_timeout(120);
    server_->set_keep_alive_max_count(100000);
    routes();
    if (!server_->bind_to_port(address.c_str(), 443)) throw std::runtime_error("the store cannot listen on " + address + ":443");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Store() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
  }

  // How long a poll is held open when there is nothing to offer (the server holds it 25 s).
  void holdPollsFor(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    pollHold_ = hold;
  }
  // The device key that keyed calls must carry.
  void acceptKey(std::string key) {
    std::lock_guard lock(mutex_);
    acceptedKey_ = std::move(key);
  }

  void offer(const std::string& queue, std::string pdf) {
    std::lock_guard lock(mutex_);
    pdf_ = std::move(pdf);
    offers_.push_back(JSON{{"id", kJob}, {"printer", {{"queue", queue}, {"name", "Front Desk Labels"}}}, {"paper", nullptr}});
    changed_.notify_all();
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& route) const {
    auto all = seen();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), route));
  }
  std::vector<JSON> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::vector<JSON> supportLogs() const {
    std::lock_guard lock(mutex_);
    return supportLogs_;
  }
  std::string redeemedBy() const {
    std::lock_guard lock(mutex_);
    return computerName_;
  }

 private:
  void note(const std::string& route) {
    std::lock_guard lock(mutex_);
    seen_.push_back(route);
  }
  static void json(httplib::Response& res, const JSON& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  bool keyed(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      if (req.get_header_value("authorization") == "Bearer " + acceptedKey_) return true;
    }
    json(res, {{"ok", false}, {"error", "device_not_found"}}, 401);
    return false;
  }

  void routes() {
    auto& s = *server_;
    s.Post("/api/print-agent/pairing/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      note("lookup");
      if (JSON::parse(req.body).value("code", "") != kCode)
        return json(res, {{"ok", false}, {"error", "pairing_code_invalid"}}, 404);
      json(res, {{"storeName", "Corner Shop"}, {"storeDomain", "corner.example"}});
    });
    s.Post("/api/print-agent/pairing/redeem", [this](const httplib::Request& req, httplib::Response& res) {
      note("redeem");
      {
        std::lock_guard lock(mutex_);
        computerName_ = JSON::parse(req.body).value("computerName", "");
      }
      json(res, {{"key", kKey}, {"storeName", "Corner Shop"}, {"storeDomain", "corner.example"}});
    });
    s.Post("/api/print-agent/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      note("heartbeat");
      if (keyed(req, res)) json(res, {{"updateRequired", false}});
    });
    s.Put("/api/print-agent/printers", [this](const httplib::Request& req, httplib::Response& res) {
      note("printers");
      if (keyed(req, res)) json(res, {{"ok", true}});
    });
    s.Get("/api/print-agent/jobs", [this](const httplib::Request& req, httplib::Response& res) {
      note("poll");
      if (!keyed(req, res)) return;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, pollHold_, [this] { return stopping_ || !offers_.empty(); });
      JSON jobs = JSON::array();
      for (auto& o : offers_) jobs.push_back(o);
      offers_.clear();
      lock.unlock();
      json(res, {{"jobs", jobs}});
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/claim)", [this](const httplib::Request& req, httplib::Response& res) {
      note("claim");
      if (keyed(req, res)) json(res, {{"alreadyClaimed", false}});
    });
    s.Get(R"(/api/print-agent/jobs/([^/]+)/pdf)", [this](const httplib::Request& req, httplib::Response& res) {
      note("pdf");
      if (!keyed(req, res)) return;
      std::lock_guard lock(mutex_);
      res.set_content(pdf_, "application/pdf");
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/result)", [this](const httplib::Request& req, httplib::Response& res) {
      note("result");
      if (!keyed(req, res)) return;
      {
        std::lock_guard lock(mutex_);
        results_.push_back(JSON::parse(req.body));
      }
      json(res, {{"ok", true}});
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/printer-condition)", [this](const httplib::Request& req, httplib::Response& res) {
      note("condition");
      if (keyed(req, res)) json(res, {{"ok", true}});
    });
    s.Post("/api/print-agent/support-logs", [this](const httplib::Request& req, httplib::Response& res) {
      note("support-log");
      if (!keyed(req, res)) return;
      {
        std::lock_guard lock(mutex_);
        supportLogs_.push_back(JSON::parse(req.body));
      }
      json(res, {{"reference", "SL-4711"}}, 201);
    });
  }

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<JSON> offers_;
  std::string pdf_;
  std::vector<std::string> seen_;
  std::vector<JSON> results_;
  std::vector<JSON> supportLogs_;
  std::string computerName_;
  std::chrono::milliseconds pollHold_{2s};
  std::string acceptedKey_ = kKey;
};

// --- Processes ---

struct Process {
  pid_t pid = -1;
  std::optional<int> exitCode;
  // Waits up to `limit` for the process to end; gives its exit status (-1 for a signal).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (exitCode) return exitCode;
    auto end = std::chrono::steady_clock::now() + limit;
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
      wait(5s);
    }
  }
};

inline Process spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& log) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Process p;
  if (posix_spawnp(&p.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

// --- The tray as the host reads it ---

struct MenuNode {
  int id = 0;
  QVariantMap properties;
  std::vector<MenuNode> children;
  std::string label() const { return properties.value("label").toString().toStdString(); }
  bool separator() const { return properties.value("type").toString() == "separator"; }
  bool enabled() const { return !properties.contains("enabled") || properties.value("enabled").toBool(); }
};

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
    line = std::regex_replace(line, std::regex("_(.)"), "$1");  // mnemonics
    if (!item.children.empty()) line += " > " + std::to_string(item.children.size());
    if (item.properties.value("toggle-type").toString() == "checkmark")
      line += item.properties.value("toggle-state").toInt() == 1 ? " [x]" : " [ ]";
    if (!item.enabled()) line += " (off)";
    out.push_back(line);
  }
  return out;
}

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
    call("AboutToShow", {0});
    QDBusMessage reply = call("GetLayout", {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
  }
  // Clicks the item with this label (looked up in a freshly opened menu).
  bool click(const std::string& label) {
    MenuNode root = menu();
    for (const auto& item : root.children) {
      if (item.label() == label) {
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
      QString path = entry.contains('/') ? "/" + entry.section('/', 1) : QStringLiteral("/StatusNotifierItem");
      auto owner = bus_.interface()->servicePid(name);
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
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Installs the development build for the user whose home is `home`, as rig/start installs the
// product; gives the launcher. Throws with the installer's output when it fails.
inline std::filesystem::path installFor(const std::filesystem::path& home, const std::filesystem::path& logFile) {
  if (run("env HOME='" + home.string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" ORVANE_E2E_SOURCE_DIR
          "/rig/install-user' '" ORVANE_E2E_BUILD_DIR "' '" ORVANE_E2E_PROGRAM "' >'" + logFile.string() + "' 2>&1") != 0)
    throw std::runtime_error("rig/install-user failed: " + readFile(logFile));
  return home / ".local/bin/orvane-print-agent";
}

}  // namespace orvane::tray
