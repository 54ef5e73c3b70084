// The process entry: one copy per user, links handed to the running copy, then the tray agent.
#include <QApplication>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "OrvanePrintAgent/AppDelegate.hpp"
#include "OrvanePrintAgent/AppIdentity.hpp"
#include "OrvanePrintAgent/AwaitDialog.hpp"
#include "OrvanePrintAgent/LinkHandover.hpp"
#include "OrvanePrintAgent/MainLoop.hpp"
#include "PairingPages/Alert.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/InstanceLock.hpp"
#include "PrintAgentCore/PairingLink.hpp"

namespace {

using namespace orvane;

// Shown by a second copy started without a link, in the application's alert style; returns once
// the user dismissed it. Awaited on the main loop like every other alert, never run modally.
void explainAlreadyRunning(const std::string& appName) {
  PairingPages::Alert alert;
  alert.setWindowTitle(QString::fromStdString(appName));
  alert.setMessageText(QString::fromStdString(appName + " is already running"));
  alert.setInformativeText(
      QStringLiteral("Find it in the system tray. To open this copy instead, quit the running one from its menu first."));
  alert.addButton(QStringLiteral("OK"));
  // Brought to the front even though this copy is not the active application.
  alert.setFloating(true);
  asio::io_context io;
  auto shown = spawnTask(
      io.get_executor(), [](QDialog& box) -> Task<void> { co_await awaitDialog(box); }(alert),
      [&io](std::exception_ptr) { io.stop(); });
  runMainLoop(io);
}

// The pairing links among the program's arguments; anything else (Qt's own options included)
// is no link and is never handed over.
std::vector<std::string> pairingLinks(int argc, char** argv, const std::optional<std::string>& scheme) {
  std::vector<std::string> links;
  if (!scheme) return links;
  for (auto& argument : LinkHandover::linksOf(argc, argv))
    if (PairingLink::fromURL(argument, *scheme)) links.push_back(std::move(argument));
  return links;
}

// Without its GLib event dispatcher (QT_NO_GLIB=1) Qt serves nothing through the main loop,
// and the program would hang without a word.
bool refuseWithoutGLib() {
  if (qtDispatchesThroughGLib()) return false;
  logAgentLine("cannot run with Qt's GLib event loop switched off (QT_NO_GLIB); not starting");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Bundle& bundle = Bundle::main();
  const AppIdentity identity = AppIdentity::of(bundle);
  const std::vector<std::string> links = pairingLinks(argc, argv, bundle.pairingLinkScheme());

  std::unique_ptr<InstanceLock> instanceLock;
  try {
    instanceLock = std::make_unique<InstanceLock>(identity.supportFolder / "instance.lock");
  } catch (const InstanceLock::Failure& failure) {
    if (std::holds_alternative<InstanceLock::Failure::HeldByAnotherCopy>(failure.value())) {
      if (!links.empty()) {
        // The desktop started this copy to open a link: the running copy takes it.
        // The second copy only reads the folder: making or tightening it is the running copy's.
        auto folder = LinkHandover::socketFolderPath(identity.bundleIdentifier, identity.supportFolder);
        if (LinkHandover::handOver(LinkHandover::socketIn(folder), links)) return 0;
        logAgentLine("could not hand the link(s) to the running copy");
        return 1;
      }
      QApplication app(argc, argv);
      if (refuseWithoutGLib()) return 1;
      explainAlreadyRunning(identity.appName);
      return 0;
    }
    logAgentLine("no instance lock (" + failure.text() + "); not checking for another copy");
  }

  QApplication app(argc, argv);
  if (refuseWithoutGLib()) return 1;
  QApplication::setQuitOnLastWindowClosed(false);  // dialogs close; the agent stays
  // The tray item's title, which the desktop reads out, is the application's name.
  QApplication::setApplicationName(QString::fromStdString(identity.appName));
  QApplication::setApplicationDisplayName(QString::fromStdString(identity.appName));
  QApplication::setDesktopFileName(QString::fromStdString(identity.bundleIdentifier));

  asio::io_context io;
  AppDelegate delegate(io.get_executor(), AppEnvironment::product(io.get_executor(), [&io] { io.stop(); }, identity));

  // Only the copy holding the lock may take over the socket.
  std::unique_ptr<LinkListener> listener;
  if (instanceLock) {
    if (auto folder = LinkHandover::socketFolder(identity.bundleIdentifier, identity.supportFolder)) {
      try {
        listener = std::make_unique<LinkListener>(io.get_executor(), LinkHandover::socketIn(*folder),
                                                  [&delegate](std::vector<std::string> handed) { delegate.open(handed); });
      } catch (const std::exception& error) {
        logAgentLine(std::string("cannot take links from the desktop: ") + error.what());
      }
    } else {
      logAgentLine("cannot take links from the desktop: no private folder for its socket");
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
