/*
 * Rebuilds the whole status menu from one snapshot of the state, so no item is updated in place
 * and a changed state needs another fill. Whether an item can be clicked follows from its action:
 * an empty function gives a grey line, which is how the heading, status and print job texts are
 * shown.
 */
#include "OrvanePrintAgent/StatusMenu.hpp"

#include <QAction>
#include <QFont>
#include <QPalette>

namespace orvane {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// An item is enabled exactly when it has something to do, as the desktop's menus expect.
QAction* addItem(QMenu& menu, const std::string& title, const std::function<void()>& action) {
  // Ampersands are literal text here, never mnemonics.
  QAction* item = menu.addAction(qt(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
  item->setEnabled(static_cast<bool>(action));
  // The lambda keeps its own copy of the function, so the caller's actions need not outlive the
  // fill.
  if (action) QObject::connect(item, &QAction::triggered, item, [action] { action(); });
  return item;
}

}  // namespace

void fillStatusMenu(QMenu& menu, const StatusMenuState& state, const StatusMenuActions& actions) {
  // Submenus made last time are children of the menu: clear() does not delete them.
  for (QMenu* old : menu.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) old->deleteLater();
  // The old submenus still exist here, as deleteLater() waits for the event loop; clear() takes
  // their entries out at once.
  menu.clear();

  if (state.heading) {
    addItem(menu, *state.heading, {});
    menu.addSeparator();
  }
  addItem(menu, state.status.title(), {});
  if (auto detail = state.status.detail()) {
    QAction* item = addItem(menu, *detail, {});
    QFont small = menu.font();
    // pointSizeF() is -1 for a font sized in pixels, hence the fixed 9; a 10 point menu font gives
    // 8.5.
    small.setPointSizeF(small.pointSizeF() > 0 ? small.pointSizeF() * 0.85 : 9);
    item->setFont(small);
  }
  menu.addSeparator();

  addItem(menu, state.status.pairingAction(), actions.pair);

  if (!state.printLog.empty()) {
    QMenu* recent = new QMenu(QStringLiteral("Recent Print Jobs"), &menu);
    // A log shorter than the limit is shown whole; a longer one is cut after its first entries.
    const std::size_t shown = std::min(state.printLog.size(), kRecentPrintJobsShown);
    for (std::size_t i = 0; i < shown; ++i) addItem(*recent, state.printLog[i].menuLine(), {});
    menu.addMenu(recent);
  }

  if (state.status.isPaired()) {
    // While a log is being sent the item stays visible but grey, so it cannot start a second
    // sending.
    addItem(menu, state.supportTitle, state.supportSending ? std::function<void()>{} : actions.sendLog);
    QAction* login = addItem(menu, "Open at Login", actions.toggleLoginItem);
    login->setCheckable(true);
    login->setChecked(state.openAtLogin);
  }

  menu.addSeparator();

  // Three cases: unset leaves the entry out, false shows it grey, true makes it clickable.
  if (state.canCheckForUpdates)
    addItem(menu, "Check for Updates\u2026", *state.canCheckForUpdates ? actions.checkForUpdates : std::function<void()>{});

  QAction* quit = addItem(menu, "Quit " + state.appName, actions.quit);
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
}

}  // namespace orvane
