#pragma once
// The delegate of the software-update framework. The framework checks and downloads on its own;
// before it installs an update or relaunches, this object stops the job runner from taking new
// jobs and lets the install or relaunch go on only once the runner's jobs no longer count as
// printing. Made only in builds whose bundle carries an update feed. A main-thread object.
#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "OrvanePrintAgent/AppIdentity.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "SoftwareUpdate/SoftwareUpdate.hpp"

namespace orvane {

class Bundle;
class JobRunner;

class Updates final : public UpdaterDelegate {
 public:
  // What a check the user started ends with, shown as a plain dialog with one OK button.
  struct Dialog {
    enum class Icon { information, warning };
    Icon icon;
    std::string title;
    std::string text;
  };
  // Shows the dialog; by default a message box awaited on the main loop.
  using ShowDialog = std::function<void(Dialog)>;

  // The delegate of this build: nothing when the bundle does not update itself. The updater
  // installs into the per-user installation and, to relaunch, calls `terminate` once the new
  // program is set to start after this process.
  static std::unique_ptr<Updates> forBundle(const Bundle& bundle, const AppIdentity& identity,
                                            std::shared_ptr<JobRunner> runner, asio::any_io_executor executor,
                                            std::function<void()> terminate);

  // Makes the delegate and starts the updater, with automatic checks and downloads. `options`
  // give the feed; its user interface is this object's dialog, titled `appName`.
  Updates(std::shared_ptr<JobRunner> runner, UpdaterOptions options, std::string appName, ShowDialog showDialog = {});
  ~Updates() override;

  // The menu's "Check for Updates…".
  void checkForUpdates();
  // The menu asks its updater whether it can check now.
  StandardUpdaterController& controller() { return *controller_; }

  // The dialog for the outcome of a user-started check.
  static Dialog dialogFor(const UserCheckResult& result, const std::string& appName);

  bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) override;
  bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) override;
  void didAbort(const UpdateError& error) override;
  void didFinishUpdateCycle(const std::optional<UpdateError>& error) override;

 private:
  void installWhenIdle(std::function<void()> block);
  void cancelPendingInstall();

  std::shared_ptr<JobRunner> runner_;
  asio::any_io_executor executor_;
  TaskHandle pendingInstall_;
  std::unique_ptr<StandardUpdaterController> controller_;
};

}  // namespace orvane
