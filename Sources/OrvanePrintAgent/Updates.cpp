/*
 * Holds back an update's install or relaunch until the print jobs already taken are done. Both
 * updater callbacks hand their continuation to one pending task, which stops the runner, waits for
 * it and then runs the continuation. An abort, or a cycle that ends with an error, drops that task
 * and lets the runner take jobs again. Results of checks the user started take a separate path,
 * turned into dialog texts and shown without blocking the caller.
 */
#include "OrvanePrintAgent/Updates.hpp"

#include <QMessageBox>
#include <QString>

#include "OrvanePrintAgent/AwaitDialog.hpp"
#include "PrintAgentCore/Flavor.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"

namespace orvane {
namespace {

// Takes its arguments by value because the caller does not wait: the coroutine's frame keeps them,
// and the box, alive until the dialog closes.
Task<void> showMessageBox(Updates::Dialog dialog, std::string appName) {
  QMessageBox box(dialog.icon == Updates::Dialog::Icon::warning ? QMessageBox::Warning : QMessageBox::Information,
                  QString::fromStdString(appName), QString::fromStdString(dialog.title), QMessageBox::Ok);
  box.setInformativeText(QString::fromStdString(dialog.text));
  co_await awaitDialog(box);
}

Task<void> waitThenRun(std::shared_ptr<JobRunner> runner, std::function<void()> block) {
  co_await runner->finishTakenJobs();
  // A cancel can arrive while the jobs finish. Without this check the block could still run after
  // an abort had set the runner going again.
  if (ORVANE_TASK_CANCELLED()) co_return;
  block();
}

}  // namespace

std::unique_ptr<Updates> Updates::forBundle(const Bundle& bundle, const AppIdentity& identity,
                                            std::shared_ptr<JobRunner> runner, asio::any_io_executor executor,
                                            std::function<void()> terminate) {
  if (!bundle.updatesItself()) return nullptr;
  UpdaterOptions options;
  options.executor = executor;
  options.feedURL = bundle.text(kUpdateFeedKey).value_or("");
  options.publicKey = ORVANE_UPDATE_PUBLIC_KEY;
  options.currentVersion = identity.version;
  options.layout = InstallLayout::perUser(identity.bundleIdentifier, identity.programName);
  options.terminate = std::move(terminate);
  return std::make_unique<Updates>(std::move(runner), std::move(options), identity.appName);
}

Updates::Updates(std::shared_ptr<JobRunner> runner, UpdaterOptions options, std::string appName, ShowDialog showDialog)
    : runner_(std::move(runner)), executor_(options.executor) {
  // The default captures copies of the executor and the name, not `this`, so an open dialog does
  // not depend on this object's lifetime.
  if (!showDialog)
    showDialog = [executor = executor_, appName](Dialog dialog) {
      spawnTask(executor, showMessageBox(std::move(dialog), appName));
    };
  options.showUserCheckResult = [show = std::move(showDialog), appName](const UserCheckResult& result) {
    show(dialogFor(result, appName));
  };
  // Made last, since it receives `this` and `options` is moved away here; `executor_` was copied
  // from it beforehand.
  controller_ = std::make_unique<StandardUpdaterController>(true, this, std::move(options));
  controller_->updater().setAutomaticallyChecksForUpdates(true);
  controller_->updater().setAutomaticallyDownloadsUpdates(true);
}

Updates::~Updates() {
  // The controller first: it calls this object until it is gone.
  controller_.reset();
  // Cancelled only now, when no updater callback can start another wait.
  pendingInstall_.cancel();
}

void Updates::checkForUpdates() { controller_->checkForUpdates(); }

Updates::Dialog Updates::dialogFor(const UserCheckResult& result, const std::string& appName) {
  switch (result.kind) {
    case UserCheckResult::Kind::upToDate:
      return {Dialog::Icon::information, appName + " is up to date",
              "Version " + result.currentVersion + " is the newest version."};
    case UserCheckResult::Kind::updateReady:
      return {Dialog::Icon::information, "An update is ready",
              appName + " " + (result.item ? result.item->version : std::string()) +
                  " has been downloaded. It is installed once the print jobs in progress are done, and the app "
                  "then opens again."};
    case UserCheckResult::Kind::failed:
      break;
  }
  return {Dialog::Icon::warning, "Could not check for updates",
          result.error ? std::string(result.error->what()) : std::string("The check failed.")};
}

bool Updates::willInstallUpdateOnQuit(const UpdateItem&, std::function<void()> installNow) {
  installWhenIdle(std::move(installNow));
  return true;
}

bool Updates::shouldPostponeRelaunch(const UpdateItem&, std::function<void()> relaunch) {
  installWhenIdle(std::move(relaunch));
  return true;
}

void Updates::didAbort(const UpdateError&) {
  cancelPendingInstall();
  runner_->resumeTakingJobs();
}

void Updates::didFinishUpdateCycle(const std::optional<UpdateError>& error) {
  // A cycle without an error leaves a waiting install alone and the runner stopped.
  if (!error) return;
  logAgentLine(error->what());
  cancelPendingInstall();
  runner_->resumeTakingJobs();
}

void Updates::installWhenIdle(std::function<void()> block) {
  // Only one continuation may wait: a relaunch that arrives while an install is pending replaces
  // it, so the two never both run.
  pendingInstall_.cancel();
  runner_->stopTakingJobs();
  pendingInstall_ = spawnTask(executor_, waitThenRun(runner_, std::move(block)));
}

void Updates::cancelPendingInstall() {
  pendingInstall_.cancel();
  pendingInstall_ = TaskHandle();
}

}  // namespace orvane
