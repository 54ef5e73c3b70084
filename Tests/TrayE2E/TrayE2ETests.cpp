// The installed program from start to Quit, as a user and the desktop meet it: its tray item
// read over D-Bus as the tray host reads it, a pairing link opened through the desktop's scheme
// handler, the dialogs driven with xdotool, a label printed once through cupsd, a support log
// sent, a second copy refused, and Quit.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "PrintAgentCore/AgentStatus.hpp"
#include "PrintAgentCore/JSON.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/PDFWriter.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/TestServer.hpp"

// POSIX leaves this declaration to the program; spawn() copies the inherited variables from it.
extern char** environ;

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The one code that the lookup route accepts. The test delivers it twice, first in a link and then
// typed into the dialog.
const std::string kCode = "ABCDE12345";
// Handed out by the redeem route and then expected as the bearer token by every route that calls
// keyed().
const std::string kKey = "dk_tray_e2e_7c1d";
// The id given to each offer; the last step of the first test looks for it in the program's
// journal.
const std::string kJob = "paj_1b4e28ba-2fa1-11d2-883f-0016d3cca427";

std::string developmentHost() {
  std::string url = ORVANE_DEVELOPMENT_URL;
  // Skips the three characters of "://": in an https URL find() gives 5, so the copy starts at
  // index 8. Anything after the host would stay in the result, which serves as a bare DNS name in
  // the certificate and the hosts file, so the URL must carry no port, path or trailing slash.
  return url.substr(url.find("://") + 3);
}

// A file that cannot be opened gives an empty string, so TearDown() can print the agent's log even
// when the agent never started.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(const std::string& command, std::string* output = nullptr) { return test::shell(command, output); }

// --- The store server, on port 443 of a loopback address of its own ---

class Store {
 public:
  // The order matters: routes are registered before the first request can arrive, and every step
  // that can throw over a certificate or an address comes before the thread starts. A failed
  // constructor therefore leaves no running thread behind, and SetUp() can simply try again with
  // another address.
  Store(const std::string& address, const test::TemporaryFolder& folder) {
    // A certificate for the development host, signed by the run's throw-away CA.
    const auto& ca = test::Certificates::shared();
    const std::string d = folder.path().string();
    std::ofstream(folder.path() / "host.ext") << "subjectAltName=DNS:" << developmentHost()
                                              << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // The CA's private key has no field in Certificates; the name ca.key comes from the script
    // that Certificates::shared() runs in that folder.
    const std::string script = "cd '" + d + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                               "-keyout host.key -out host.csr -subj '/CN=" + developmentHost() + "' && "
                               "openssl x509 -req -in host.csr -CA '" + ca.caFile.string() + "' -CAkey '" +
                               (ca.folder / "ca.key").string() + "' -CAcreateserial -out host.pem -days 2 "
                               "-extfile host.ext >/dev/null 2>&1";
    if (run(script) != 0) throw std::runtime_error("openssl could not make the store's certificate");
    server_ = std::make_unique<httplib::SSLServer>((folder.path() / "host.pem").c_str(), (folder.path() / "host.key").c_str());
    if (!server_->is_valid()) throw std::runtime_error("the store could not load its certificate");
    server_->set_tcp_nodelay(true);
    // A waiting poll holds its worker for up to two seconds, so the other requests need workers of
    // their own.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    routes();
    // A hosts entry maps a name to an address but cannot change the port, so the store takes the
    // standard HTTPS port on an address of its own.
    if (!server_->bind_to_port(address.c_str(), 443)) throw std::runtime_error("the store cannot listen on " + address + ":443");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Store() {
    {
      // Set under the mutex and followed by a notification, so that a poll waiting on changed_
      // answers at once instead of holding up stop() and join() until its two seconds are over.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
  }

  // The PDF is stored under the same lock as the offer, so a poll that delivers the offer is
  // followed by a download of this PDF. There is one pdf_ and one job id for all offers, so a test
  // should let one job finish before it offers the next.
  void offer(const std::string& queue, std::string pdf) {
    std::lock_guard lock(mutex_);
    pdf_ = std::move(pdf);
    offers_.push_back(JSON{{"id", kJob}, {"printer", {{"queue", queue}, {"name", "Front Desk Labels"}}}, {"paper", nullptr}});
    changed_.notify_all();
  }
  // Gives a copy taken under the lock, so the test can walk it while server threads go on
  // appending.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // `route` is the short name passed to note(), such as "lookup", not a URL path.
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
  // Each handler calls this first, before it checks the key or parses the body, so refused
  // requests are counted as well.
  void note(const std::string& route) {
    std::lock_guard lock(mutex_);
    seen_.push_back(route);
  }
  static void json(httplib::Response& res, const JSON& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  // On false the 401 answer is already written, so the handler has to return without touching the
  // response.
  bool keyed(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("authorization") == "Bearer " + kKey) return true;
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
    // Asks for no key, since this answer is where the program receives it. The computer name is
    // kept for redeemedBy().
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
      // A long poll: it returns at once when an offer is already waiting, since the condition is
      // tested before the first wait, and otherwise after an offer, a shutdown or two seconds.
      // After a timeout the list of jobs is empty.
      changed_.wait_for(lock, 2s, [this] { return stopping_ || !offers_.empty(); });
      JSON jobs = JSON::array();
      for (auto& o : offers_) jobs.push_back(o);
      // Emptied under the same lock that copied the offers, so each offer is delivered by one poll
      // only.
      offers_.clear();
      lock.unlock();
      json(res, {{"jobs", jobs}});
    });
    // Every claim with the right key succeeds, whatever the job id in the path. A job processed
    // twice would therefore not be stopped here but show up in the test's count of printed files.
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
        // Appended rather than replaced, so that a job reported twice shows as two results.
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
  // Guards all the fields below it except changed_, because the server's workers and the test
  // thread both use them.
  mutable std::mutex mutex_;
  // Signalled for a new offer and for shutdown; only the poll route waits on it.
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<JSON> offers_;
  std::string pdf_;
  std::vector<std::string> seen_;
  std::vector<JSON> results_;
  std::vector<JSON> supportLogs_;
  // Stays empty until a redeem request names the computer.
  std::string computerName_;
};

// --- Processes ---

struct Process {
  // -1 until a process has been started, and also when spawn() failed.
  pid_t pid = -1;
  // Set once the child has been reaped. From then on the pid is not used for waiting or killing,
  // since the system may give the number to another process.
  std::optional<int> exitCode;
  // Waits up to `limit` for the process to end; gives its exit status (-1 for a signal).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (exitCode) return exitCode;
    auto end = std::chrono::steady_clock::now() + limit;
    // The body runs before the time is checked, so wait(0ms) asks exactly once, without sleeping
    // through the limit first, whether the process has ended.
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
    // kill() with pid -1 would signal every process this one may signal, hence the test for a
    // positive pid. A child that was already reaped is left alone, so TearDown() can call this
    // after a test has waited for the program to quit.
    if (pid > 0 && !exitCode) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise remain as a zombie, and records -1 as its
      // exit code.
      wait(5s);
    }
  }
};

// Starts argv[0], looked up on PATH, with the inherited environment overlaid by `env`. Standard
// output and standard error both go to `log`. A failed start does not throw; it is reported as pid
// -1.
Process spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& log) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign, so values may contain more of them: "A=b=c" gives the name
    // A and the value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The caller's values win over inherited ones. An empty value leaves the variable set but empty;
  // it does not remove it.
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  // Both arrays hold pointers into envStrings and argvCopy, so those vectors must be filled before
  // the pointers are taken, stay unchanged afterwards and live until the spawn call returns.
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
  // File actions run in the order they were added, so descriptor 1 is already the log when it is
  // copied to 2.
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
  // The menu protocol leaves out properties that have their default value, so an item without
  // "enabled" is enabled.
  bool enabled() const { return !properties.contains("enabled") || properties.value("enabled").toBool(); }
};

// Reads one menu node: its id, its property map and an array of children. Each child is a variant
// holding a structure of the same form, so the function calls itself for it. QDBusArgument is a
// forward-only cursor, so the begin, read and end calls have to follow the order of the D-Bus
// signature exactly.
MenuNode readNode(const QDBusArgument& arg) {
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
std::vector<std::string> describe(const MenuNode& root) {
  // An enabled checkmark item "_Open" with toggle-state 1 gives "Open [x]", and a disabled item
  // "Recent" with two children gives "Recent > 2 (off)". Only the top level is listed; a submenu
  // appears as its number of children.
  std::vector<std::string> out;
  for (const auto& item : root.children) {
    if (item.properties.value("visible", true).toBool() == false) continue;
    if (item.separator()) {
      out.push_back("-");
      continue;
    }
    std::string line = item.label();
    // Drops the underscore and keeps the character after it, so "_Quit" becomes "Quit" and a
    // doubled underscore becomes a single one.
    line = std::regex_replace(line, std::regex("_(.)"), "$1");  // mnemonics
    if (!item.children.empty()) line += " > " + std::to_string(item.children.size());
    if (item.properties.value("toggle-type").toString() == "checkmark")
      line += item.properties.value("toggle-state").toInt() == 1 ? " [x]" : " [ ]";
    if (!item.enabled()) line += " (off)";
    out.push_back(line);
  }
  return out;
}

// Plays the tray host for one process: it finds the process's item through the watcher, reads its
// properties and drives its menu, all with blocking D-Bus calls. waitForItem() or find() has to
// succeed first, because find() sets the service name and object path that the other methods send
// to.
class Tray {
 public:
  explicit Tray(pid_t pid, QDBusConnection bus = QDBusConnection::sessionBus()) : pid_(pid), bus_(bus) {}

  // The program's item once it registered with the watcher.
  bool waitForItem(std::chrono::milliseconds limit) {
    return test::waitUntil([&] { return find(); }, limit);
  }
  std::string toolTipTitle() {
    QDBusMessage reply = property("ToolTip");
    // An error gives a marker text instead of an exception, so a caller that polls for a title
    // just tries again.
    if (reply.type() != QDBusMessage::ReplyMessage) return "(no tool tip)";
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    arg.beginArray();
    // The icon images are of no interest here but must be read through, since the title comes
    // after them in the structure and the cursor cannot skip ahead.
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
    // Lets the program bring its menu up to date before the layout is read.
    call("AboutToShow", {0});
    // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
    // properties.
    QDBusMessage reply = call("GetLayout", {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    // Argument 0 of the reply is the layout's revision number; the root node is argument 1.
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
  }
  // Clicks the item with this label (looked up in a freshly opened menu).
  bool click(const std::string& label) {
    MenuNode root = menu();
    // Looks at the top level only and compares the label as sent, with any mnemonic underscore
    // still in it, unlike the lines from describe().
    for (const auto& item : root.children) {
      if (item.label() == label) {
        // The arguments are the item id, the event name, a data variant and a timestamp. The types
        // must match the D-Bus signature, hence the wrapped empty string and the unsigned zero.
        // The result of click() tells whether the label was found; the reply to the event is not
        // examined.
        call("Event", {item.id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
        return true;
      }
    }
    return false;
  }
  QString service() const { return service_; }

  // Asks the watcher for all registered items and picks the one whose bus connection belongs to
  // pid_, since the program's bus name is not known beforehand. When nothing matches, service_ and
  // itemPath_ keep their earlier values.
  bool find() {
    QDBusMessage get = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("RegisteredStatusNotifierItems");
    QDBusMessage reply = bus_.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    for (const QString& entry : reply.arguments().at(0).value<QDBusVariant>().variant().toStringList()) {
      // An entry may be a bus name alone or a name with an object path: ":1.42/a/b" gives the name
      // ":1.42" and the path "/a/b", while ":1.42" gets the default path.
      QString name = entry.section('/', 0, 0);
      QString path = entry.contains('/') ? "/" + entry.section('/', 1) : QStringLiteral("/StatusNotifierItem");
      auto owner = bus_.interface()->servicePid(name);
      // The lookup is invalid when the name's owner has left the bus since the list was read.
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
    // Menu calls go to the fixed object path /MenuBar; the item's own Menu property is not
    // consulted.
    QDBusMessage m = QDBusMessage::createMethodCall(service_, "/MenuBar", "com.canonical.dbusmenu", method);
    m.setArguments(args);
    return bus_.call(m, QDBus::Block, 5000);
  }

  pid_t pid_;
  QDBusConnection bus_;
  // Empty until find() has matched the process.
  QString service_;
  QString itemPath_;
};

// --- Windows, as xdotool sees them ---

std::vector<std::string> windowsOf(pid_t pid) {
  std::string out;
  // With no matching window the output is simply empty, so the exit status needs no look. The
  // search goes by the process id that a window announces, which is how windows of two copies of
  // the program are told apart.
  run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null", &out);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// Gives the last window id that xdotool lists, or an empty string when none appeared within
// `limit`; callers test for that before they send any input.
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
  // Activation needs a window manager that supports it; when it fails, the input focus is set
  // directly.
  run("xdotool windowactivate --sync " + window + " 2>/dev/null || xdotool windowfocus --sync " + window);
  // Gives the program time to handle the focus change before keys or clicks arrive.
  std::this_thread::sleep_for(150ms);
}

void keys(const std::string& window, const std::string& keys) {
  focus(window);
  run("xdotool key --clearmodifiers " + keys);
}

void type(const std::string& window, const std::string& text) {
  focus(window);
  // The text is placed between single quotes in a shell command, so it must not contain one. The
  // "--" keeps a text that begins with a dash from being read as an option.
  run("xdotool type --delay 20 -- '" + text + "'");
}

// Clicks in the window at a point given from its lower right corner.
void clickFromCorner(const std::string& window, int fromRight, int fromBottom) {
  // In a window 400 wide and 200 high, the offsets 60 and 30 give a click at (340, 170) in window
  // coordinates. Measuring from the lower right keeps a bottom-row button reachable when the
  // window's size changes with its text.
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

// --- The test ---

class TrayE2E : public ::testing::Test {
 protected:
  // Checks what the rig must provide, then builds the world the program runs in. The store comes
  // first because the hosts file needs its address, and both bind mounts come before anything is
  // launched, so the program finds the local store and accepts its certificate from the start.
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
    // The desktop's convention for XDG_RUNTIME_DIR is that its owner alone has access; the folder
    // as created depends on the umask.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    // The store: a loopback address of its own, named by the development host in this test's
    // mount namespace, and trusted through the run's CA added to the system's bundle here only.
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 20 && !store; ++attempt) {
      address = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(1 + random() % 250) + "." +
                std::to_string(2 + random() % 250);
      try {
        store = std::make_unique<Store>(address, folder);
      } catch (const std::exception& e) {
        // Earlier failures only lead to the next attempt; the last one is reported and ends
        // SetUp().
        if (attempt == 19) FAIL() << e.what();
      }
    }
    // A mounted file hides the original completely, so both copies begin with the system's
    // content. Each temporary stream closes at the end of its statement, so the files are complete
    // before they are mounted.
    std::ofstream(folder.path() / "hosts") << readFile("/etc/hosts") << "\n" << address << " " << developmentHost() << "\n";
    std::ofstream(folder.path() / "ca-bundle.crt")
        << readFile("/etc/ssl/certs/ca-certificates.crt") << "\n" << readFile(test::Certificates::shared().caFile);
    // Covers the file for this process and for the processes it starts; main() has already cut
    // this process's mounts off from the rest of the machine.
    ASSERT_EQ(::mount((folder.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(::mount((folder.path() / "ca-bundle.crt").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
                      nullptr),
              0)
        << strerror(errno);

    // An empty XDG variable counts as unset, so the program falls back to the standard folders
    // below this HOME. Without these entries a value inherited from the rig could lead it outside
    // the test's folder.
    env = {{"HOME", home.string()},
           {"XDG_RUNTIME_DIR", runtime.string()},
           {"XDG_DATA_HOME", ""},
           {"XDG_CONFIG_HOME", ""},
           {"XDG_CACHE_HOME", ""},
           {"QT_QPA_PLATFORM", "xcb"},
           {"LANG", "C.UTF-8"}};
    // The installation a user gets from rig/start, with this test's development build.
    ASSERT_EQ(run("env HOME='" + home.string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" ORVANE_E2E_SOURCE_DIR
                  "/rig/install-user' '" ORVANE_E2E_BUILD_DIR "' '" ORVANE_E2E_PROGRAM "' >'" +
                  (folder.path() / "install.log").string() + "' 2>&1"),
              0)
        << readFile(folder.path() / "install.log");
    launcher = home / ".local/bin/orvane-print-agent";
    log = folder.path() / "agent.log";
    forgetPairing();
  }

  // The run's keyring outlives each test (and is shared by both build trees): every test starts
  // and ends unpaired.
  static void forgetPairing() { run("secret-tool clear service com.orvane.printagent account pairing 2>/dev/null"); }

  void TearDown() override {
    // googletest calls TearDown() even when SetUp() stopped early, so the store may be missing and
    // the log empty. The screenshot is taken here, while the agent is still running and its
    // windows are on screen.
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
    // The process ends before the pairing is cleared, so it cannot store the pairing again
    // afterwards.
    agent.kill();
    forgetPairing();
    ::umount("/etc/ssl/certs/ca-certificates.crt");
    ::umount("/etc/hosts");
  }

  // The default data folder below HOME, which applies because `env` leaves XDG_DATA_HOME empty.
  std::string dataFolder() const { return (home / ".local/share/com.orvane.printagent").string(); }

  // Declared first and so destroyed last, after the store that was set up from files in it.
  test::TemporaryFolder folder;
  std::filesystem::path home, runtime, launcher, log;
  std::string address;
  std::unique_ptr<Store> store;
  std::map<std::string, std::string> env;
  Process agent;
};

// One long scenario, because each stage needs the state left by the one before: a job needs the
// pairing, and the journal needs the job. ASSERT stands where going on would be pointless, EXPECT
// where later stages can still tell something.
TEST_F(TrayE2E, PairsPrintsSendsALogAndQuits) {
  test::BackendQueue queue("TrayE2E");
  using Connection = AgentStatus::Connection;
  const std::string heading = "DEV build ";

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
    // Stops here on a short menu, since the first item is read and split off next.
    ASSERT_GE(items.size(), 6u);
    EXPECT_EQ(items[0].substr(0, heading.size()), heading) << "development builds start with their heading";
    EXPECT_NE(items[0].find(developmentHost()), std::string::npos);
    std::vector<std::string> rest(items.begin() + 1, items.end());
    std::vector<std::string> expected{"-", AgentStatus::unpaired().title() + " (off)"};
    // A status may or may not have a second line; the expected menu contains it only when there is
    // one.
    if (auto detail = AgentStatus::unpaired().detail()) expected.push_back(*detail + " (off)");
    for (std::string s : {"-", "Pair with Labelcrest\u2026", "-", "Quit Orvane Print Agent"}) expected.push_back(s);
    EXPECT_EQ(rest, expected);
  }

  // A pairing link opened through the desktop's handler of the scheme: a second process hands
  // it over; the confirmation opens (the link carried the code). Cancel it.
  std::string gio;
  // Uses the same home and runtime folder as the running agent, so the handler found is the one
  // installed for this test and the second process can meet the first.
  ASSERT_EQ(run("env HOME='" + home.string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_RUNTIME_DIR='" + runtime.string() +
                    "' gio open 'orvane-print-agent://pair?code=" + kCode + "' 2>&1",
                &gio),
            0)
      << gio;
  std::string confirm = waitForWindow(agent.pid);
  ASSERT_FALSE(confirm.empty()) << "no confirmation after the link";
  EXPECT_TRUE(test::waitUntil([&] { return store->count("lookup") == 1; }, 5s));
  keys(confirm, "Escape");
  ASSERT_TRUE(waitForNoWindow(agent.pid));
  // The link alone causes a lookup; redeeming the code is left to the user's consent, and
  // cancelling must not do it.
  EXPECT_EQ(store->count("redeem"), 0u);

  // The menu's pairing item: the code dialog, then the confirmation; Connect after its hold.
  ASSERT_TRUE(tray.click("Pair with Labelcrest\u2026"));
  std::string codeDialog = waitForWindow(agent.pid);
  ASSERT_FALSE(codeDialog.empty()) << "no code dialog from the menu";
  type(codeDialog, kCode);
  keys(codeDialog, "Return");
  // Two, because the link above already caused the first lookup.
  ASSERT_TRUE(test::waitUntil([&] { return store->count("lookup") == 2; }, 10s));
  // The confirmation is recognised as a window other than the code dialog. Between the two there
  // may be a moment with no window at all, so an empty list just means another round.
  ASSERT_TRUE(test::waitUntil([&] {
    auto w = windowsOf(agent.pid);
    return !w.empty() && w.back() != codeDialog;
  }, 10s));
  confirm = windowsOf(agent.pid).back();
  keys(confirm, "Return");  // Return never presses Connect
  // The pause serves twice: a redeem request wrongly set off by Return would have arrived by now,
  // and the hold on Connect gets time to run out before the click.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(store->count("redeem"), 0u);
  screenshot(folder.path() / "confirmation.png");
  clickFromCorner(confirm, 60, 30);  // Connect: the first button, rightmost in the bottom row
  ASSERT_TRUE(test::waitUntil([&] { return store->count("redeem") == 1; }, 10s)) << "Connect was not pressed";

  const auto connected = AgentStatus::paired("Corner Shop", Connection::connected);
  // The new title needs more than the redeem request: it shows that the program regards itself as
  // connected to the store.
  ASSERT_TRUE(test::waitUntil([&] { return tray.toolTipTitle() == connected.title(); }, 20s)) << tray.toolTipTitle();
  {
    auto items = describe(tray.menu());
    EXPECT_NE(std::find(items.begin(), items.end(), connected.title() + " (off)"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "Pair with Another Store\u2026"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "Send Log to Support\u2026"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "Open at Login [x]"), items.end())
        << "the first pairing switches open at login on";
  }

  // A job: printed once on the test queue, reported, and listed.
  store->offer(queue.name(), test::pdfBytes(test::PDFPage{}));
  ASSERT_TRUE(test::waitUntil([&] { return !store->results().empty(); }, 30s)) << "no result reached the store";
  EXPECT_EQ(store->results()[0].value("outcome", ""), "done");
  // The first result alone would not reveal a duplicate. The extra second gives a second printout
  // or report time to appear before both are counted.
  std::this_thread::sleep_for(1s);
  int printed = 0;
  for (auto& f : std::filesystem::directory_iterator(queue.folder()))
    if (f.path().extension() == ".pdf") ++printed;
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(store->results().size(), 1u);
  {
    MenuNode root = tray.menu();
    // Points into `root`, which must stay alive and unchanged while `recent` is used.
    const MenuNode* recent = nullptr;
    for (auto& item : root.children)
      if (item.label() == "Recent Print Jobs") recent = &item;
    ASSERT_NE(recent, nullptr);
    ASSERT_EQ(recent->children.size(), 1u);
    EXPECT_NE(recent->children[0].label().find("Front Desk Labels \u00B7 Printed"), std::string::npos)
        << recent->children[0].label();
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
  // Both dialogs belong to the same process, so the outcome is told from the consent dialog by its
  // window id.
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
  // Searching by the second process's pid keeps windows of the first copy out of the result.
  std::string alert = waitForWindow(second.pid);
  ASSERT_FALSE(alert.empty()) << "the second copy showed no alert";
  keys(alert, "Return");
  EXPECT_EQ(second.wait(10s), std::optional<int>(0));
  // wait(0ms) gives no value while the process is running, so false here means that the first copy
  // is alive.
  EXPECT_FALSE(agent.wait(0ms));

  // Quit from the menu: the process ends; the journal holds the job, reported.
  ASSERT_TRUE(tray.click("Quit Orvane Print Agent"));
  // A process ended by a signal would give -1. The recorded exit also makes the later kill() in
  // TearDown() do nothing.
  EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
  // Read only after the process has ended, so nothing is still being written to the journal.
  JSON journal = JSON::parse(readFile(dataFolder() + "/jobs.json"));
  EXPECT_EQ(journal.value("version", 0), 1);
  // Searching the dumped text keeps this check independent of where in the journal the job is
  // stored.
  EXPECT_NE(journal.dump().find(kJob), std::string::npos);
  EXPECT_NE(journal.dump().find("reported"), std::string::npos);
  EXPECT_EQ(store->redeemedBy().empty(), false);
}

// A message bus of the test's own, for tray hosts that the test starts and stops. Read with
// gdbus: a connection of this process to a bus that goes away would outlive it.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    address_ = "unix:path=" + (folder / "bus").string();
    // --nofork keeps the daemon as the direct child, so that kill() reaches it and not a parent
    // that has already exited.
    daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address_}, {}, folder / "bus.log");
    // The socket file shows that the bus is up. A timeout is not reported here; calls on a bus
    // that never came up give an empty string.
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
    // gdbus prints the answer as "(true,)" or "(false,)", and a failed call gives no text, so a
    // bus that is down counts as having no watcher.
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

// Starts the agent on a bus without a tray host, brings up a host, kills it and brings up another.
// The item has to register with each of them while the same agent process keeps running.
TEST_F(TrayE2E, TheIconIsMadeWhenATrayHostAppearsAndAgainWhenItIsReplaced) {
  PrivateSessionBus bus(folder.path() / "bus");
  // A copy, so that only the agent started here is moved to the private bus.
  auto withBus = env;
  withBus["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  auto host = [&](const char* name) {
    auto h = spawn({"gtk-sni-tray-standalone", "-w", "--top"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                   folder.path() / name);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void and this lambda returns the process.
    EXPECT_TRUE(test::waitUntil([&] { return bus.hasWatcher(); }, 10s)) << "the tray host did not come up";
    return h;
  };
  // gdbus prints the registered items as quoted strings, so one appears either as a unique bus
  // name beginning with ': or as a name beginning with 'org.kde. An empty list contains neither.
  auto registered = [&] { return bus.items().find("':") != std::string::npos || bus.items().find("'org.kde") != std::string::npos; };

  agent = spawn({launcher.string()}, withBus, log);
  // Lets the agent spend its first second without a tray host; the next check confirms that
  // nothing else has taken the watcher's name on this bus.
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(bus.hasWatcher());

  Process first = host("host-1.log");
  EXPECT_TRUE(test::waitUntil(registered, 10s)) << "no item once a tray host appeared: " << bus.items();

  first.kill();
  // The bus gives up the name when the old host's connection ends. Without this wait, the check
  // inside host() could be satisfied by the host just killed.
  ASSERT_TRUE(test::waitUntil([&] { return !bus.hasWatcher(); }, 5s));
  Process second = host("host-2.log");
  EXPECT_TRUE(test::waitUntil(registered, 10s)) << "the item did not come back on the new host: " << bus.items();
  second.kill();
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended with its tray host";
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  // A mount namespace of this process's own, before any thread exists: the bind mounts that
  // point the development host at the local store never reach the rest of the machine.
  if (::geteuid() == 0) {
    // unshare gives this process its own mount table, but the copied mounts may still pass changes
    // on to the originals; making them private all the way down from the root stops that. If
    // either call fails the run ends here, before any test can mount something. Without root both
    // are skipped, and SetUp() reports the missing rights.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("unshare/mount");
      return 1;
    }
  }
  // Qt's D-Bus connections need an application object. Its event loop is never started, because
  // the tests use blocking calls.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
