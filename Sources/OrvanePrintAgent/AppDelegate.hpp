#pragma once
// The application object: holds the agent's long-lived objects with the product's settings,
// wires them together once launching has finished, and answers the menu's choices and the
// links the desktop hands over. Main thread only; every long action runs as a task.
#include <QObject>

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvanePrintAgent/AppIdentity.hpp"
#include "PrintAgentCore/API/HTTP.hpp"
#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Flavor.hpp"
#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "PrintAgentCore/PairingRequests.hpp"

class QMenu;

namespace orvane {

class JobJournal;
class JobRunner;
class PairingScreens;
class PrintSystem;
class StatusItem;
class SupportLogSender;
class SupportPrompt;

// What the menu's Check for Updates item asks of the updater.
class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  virtual bool canCheckForUpdates() const = 0;
  virtual void checkForUpdates() = 0;
};

// Everything the application takes from outside, with the product's pieces by default
// (AppEnvironment::product). Tests put their own seams in.
struct AppEnvironment {
  const Bundle* bundle = nullptr;
  // Names, version and folders, settled once by the process entry.
  AppIdentity identity;
  Transport transport;
  std::function<std::shared_ptr<PairingStore>(const std::string& service)> pairingStore;
  std::shared_ptr<PairingScreens> pairingScreens;
  std::shared_ptr<SupportPrompt> supportPrompt;
  std::function<std::shared_ptr<PrintSystem>()> printSystem;
  Agent::QueueReader queues;
  MonotonicClock* clock = &MonotonicClock::system();
  WallClock now = systemNow;
  std::function<std::string()> computerName;
  // Crash reports: the client's start with its HTTP session, and the flush on becoming connected.
  std::function<void(Flavor, const Transport& session)> startCrashReporting;
  std::function<void(const AgentStatus&)> flushWhenConnected;
  // Open at login.
  std::function<bool()> loginItemEnabled;
  std::function<bool(bool on)> setLoginItem;
  std::function<void()> applyLoginItemDefault;
  // The self-updater's delegate, made only when the bundle updates itself.
  std::function<std::unique_ptr<UpdateCheck>(std::shared_ptr<JobRunner>)> makeUpdates;
  // Ends the process (the menu's Quit).
  std::function<void()> quit;

  // The product: the compiled-in bundle, curl, the keyring, CUPS, the Qt dialogs, the system clocks.
  static AppEnvironment product(asio::any_io_executor executor, std::function<void()> quit, AppIdentity identity);
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  AppDelegate(asio::any_io_executor executor, AppEnvironment environment);
  ~AppDelegate() override;

  // The launch sequence; once, after the main loop has started.
  void applicationDidFinishLaunching();

  // Actions.
  void pair();
  void open(const std::vector<std::string>& urls);
  void startPairing(std::optional<std::string> linkCode);
  void sendLog();
  void toggleLoginItem();

  // The status menu, rebuilt from nothing before it opens: the tray's (menu()) when no menu is
  // given, else `menu` (the tray's or the popup's).
  void menuNeedsUpdate();
  void menuNeedsUpdate(QMenu& menu);
  void showIcon(const AgentStatus& status);

  // Read access for the program and tests.
  Flavor flavor() const { return flavor_; }
  const PrintAgentAPI& api();
  const std::shared_ptr<Agent>& agent();
  const std::shared_ptr<JobJournal>& journal();
  const std::shared_ptr<SupportLogSender>& supportSender();
  bool sendingSupportLog() const { return static_cast<bool>(supportSend_); }
  QMenu* menu() const { return menu_.get(); }
  QMenu* popupMenu() const { return popupMenu_.get(); }
  StatusItem* statusItem() const { return statusItem_.get(); }
  UpdateCheck* updates() const { return updates_.get(); }
  const TaskHandle& jobs() const { return jobs_; }

 private:
  Task<void> pairingTask(std::optional<std::string> linkCode);
  Task<void> supportTask();

  asio::any_io_executor executor_;
  AppEnvironment env_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QMenu> popupMenu_;
  std::unique_ptr<StatusItem> statusItem_;
  Flavor flavor_;
  std::optional<PrintAgentAPI> api_;
  std::shared_ptr<Agent> agent_;
  PairingRequests pairingRequests_;
  TaskHandle jobs_;
  TaskHandle supportSend_;
  std::unique_ptr<UpdateCheck> updates_;
  std::shared_ptr<JobJournal> journal_;
  std::shared_ptr<SupportLogSender> supportSender_;
  bool launched_ = false;
};

}  // namespace orvane
