// The process entry: one copy per user, links handed to the running copy, then the tray agent.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "OrvanePrintAgent/AppDelegate.hpp"
#include "OrvanePrintAgent/AwaitDialog.hpp"
#include "OrvanePrintAgent/LinkHandover.hpp"
#include "OrvanePrintAgent/MainLoop.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/InstanceLock.hpp"

namespace {

using namespace orvane;

// Shown by a second copy started without a link; returns once the user dismissed it. Awaited on
// the main loop like every other alert of the application, never run modally.
void explainAlreadyRunning(const std::string& appName) {
  QMessageBox alert;
  alert.setWindowTitle(QString::fromStdString(appName));
  alert.setText(QString::fromStdString(appName + " is already running"));
  alert.setInformativeText(
      QStringLiteral("Find it in the system tray. To open this copy instead, quit the running one from its menu first."));
  alert.setStandardButtons(QMessageBox::Ok);
  alert.setWindowFlag(Qt::WindowStaysOnTopHint);
  // Brought to the front once it is open, even though this copy is not the active application.
  QTimer::singleShot(0, &alert, [&alert] {
    alert.raise();
    alert.activateWindow();
  });
  asio::io_context io;
  auto shown = spawnTask(
      io.get_executor(), [](QMessageBox& box) -> Task<void> { co_await awaitDialog(box); }(alert),
      [&io](std::exception_ptr) { io.stop(); });
  runMainLoop(io);
}

}  // namespace

int main(int argc, char** argv) {
  const Bundle& bundle = Bundle::main();
  const std::string identifier = AppDelegate::bundleIdentifier(bundle);
  const std::filesystem::path supportFolder = AppDelegate::supportFolder(bundle);
  const std::vector<std::string> links = LinkHandover::linksOf(argc, argv);

  std::unique_ptr<InstanceLock> instanceLock;
  try {
    instanceLock = std::make_unique<InstanceLock>(supportFolder / "instance.lock");
  } catch (const InstanceLock::Failure& failure) {
    if (std::holds_alternative<InstanceLock::Failure::HeldByAnotherCopy>(failure.value())) {
      if (!links.empty()) {
        // The desktop started this copy to open a link: the running copy takes it.
        auto folder = LinkHandover::socketFolderPath(identifier, supportFolder);
        if (LinkHandover::handOver(LinkHandover::socketIn(folder), links)) return 0;
        logLine(std::string(kLogPrefix) + "could not hand the link(s) to the running copy");
        return 1;
      }
      QApplication app(argc, argv);
      explainAlreadyRunning(AppDelegate::appName(bundle));
      return 0;
    }
    logLine(std::string(kLogPrefix) + "no instance lock (" + failure.text() + "); not checking for another copy");
  }

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // dialogs close; the agent stays
  // The tray item's title, which the desktop reads out, is the application's name.
  QApplication::setApplicationName(QString::fromStdString(AppDelegate::appName(bundle)));
  QApplication::setApplicationDisplayName(QString::fromStdString(AppDelegate::appName(bundle)));
  QApplication::setDesktopFileName(QString::fromStdString(identifier));

  asio::io_context io;
  AppDelegate delegate(io.get_executor(), AppEnvironment::product(io.get_executor(), [&io] { io.stop(); }));

  // Only the copy holding the lock may take over the socket.
  std::unique_ptr<LinkListener> listener;
  if (instanceLock) {
    if (auto folder = LinkHandover::socketFolder(identifier, supportFolder)) {
      try {
        listener = std::make_unique<LinkListener>(io.get_executor(), LinkHandover::socketIn(*folder),
                                                  [&delegate](std::vector<std::string> handed) { delegate.open(handed); });
      } catch (const std::exception& error) {
        logLine(std::string(kLogPrefix) + "cannot take links from the desktop: " + error.what());
      }
    } else {
      logLine(std::string(kLogPrefix) + "cannot take links from the desktop: no private folder for its socket");
    }
  }

  // Links this copy was started with wait in the pairing gate until launching has finished.
  if (!links.empty()) delegate.open(links);
  asio::post(io, [&delegate] { delegate.applicationDidFinishLaunching(); });
  runMainLoop(io);

  // Quit: every step has saved what it needs (journal, keyring); tasks are not unwound.
  listener.reset();
  std::fflush(nullptr);
  closelog();
  _exit(0);
}
