/*
 * Rebuilds the tray menu from a state snapshot and a set of callbacks. fillStatusMenu empties the
 * menu and adds the items in display order; addItem makes each one, and an empty callback is what
 * greys an item out. Labels pass through menuText, because a menu exported to the desktop and one
 * drawn by Qt escape "&" and "_" differently.
 */
#include "OrvanePrintAgent/StatusMenu.hpp"

#include <QAction>
#include <QFont>
#include <QPalette>

namespace orvane {
namespace {

// An item is enabled exactly when it has something to do, as the desktop's menus expect.
QAction* addItem(QMenu& menu, MenuLabels labels, const std::string& title, const std::function<void()>& action,
                 std::optional<std::size_t> accessKey = std::nullopt) {
  QAction* item = menu.addAction(menuText(title, labels, accessKey));
  item->setEnabled(static_cast<bool>(action));
  // The callback is copied into the connection, so the caller's StatusMenuActions may go away
  // while the menu is still in use.
  if (action) QObject::connect(item, &QAction::triggered, item, [action] { action(); });
  return item;
}

}  // namespace

MenuLabels labelsOf(QMenu& menu) { return menu.platformMenu() ? MenuLabels::dbusmenu : MenuLabels::qt; }

// The access key is a byte index into the UTF-8 text; one past the end marks nothing. With key 0,
// "Quit R&D" becomes "&Quit R&&D" for Qt but "&Quit R&D" for dbusmenu, where the marker has used
// up the one conversion. Without a key, "A_B & C" becomes "A_B && C" for Qt and "A__B && C" for
// dbusmenu.
QString menuText(const std::string& text, MenuLabels labels, std::optional<std::size_t> accessKey) {
  std::string out;
  out.reserve(text.size() + 4);
  bool marked = false;  // dbusmenu: Qt has had its one "&" to turn into "_"
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (accessKey && *accessKey == i) {
      out += '&';
      marked = true;
    }
    const char c = text[i];
    if (labels == MenuLabels::qt) {
      out += c == '&' ? "&&" : std::string(1, c);
    } else if (c == '_') {
      out += "__";
    } else if (c == '&' && !marked && i + 1 < text.size()) {
      out += "&&";  // Qt sends "_&": the "&" itself, as access key
      marked = true;
    } else {
      out += c;
    }
  }
  return QString::fromStdString(out);
}

void fillStatusMenu(QMenu& menu, const StatusMenuState& state, const StatusMenuActions& actions) {
  const MenuLabels labels = labelsOf(menu);
  // Submenus made last time are children of the menu: clear() does not delete them.
  for (QMenu* old : menu.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) old->deleteLater();
  menu.clear();

  if (state.heading) {
    addItem(menu, labels, *state.heading, {});
    menu.addSeparator();
  }
  addItem(menu, labels, state.status.title(), {});
  if (auto detail = state.status.detail()) {
    QAction* item = addItem(menu, labels, *detail, {});
    QFont small = menu.font();
    // A font sized in pixels reports a point size of -1, hence the fixed 9; a 10 point menu font
    // gives 8.5.
    small.setPointSizeF(small.pointSizeF() > 0 ? small.pointSizeF() * 0.85 : 9);
    item->setFont(small);
  }
  menu.addSeparator();

  addItem(menu, labels, state.status.pairingAction(), actions.pair);

  if (!state.printLog.empty()) {
    // The parent matters: addMenu does not take ownership, and the next fill finds old submenus as
    // children of the menu.
    QMenu* recent = new QMenu(QStringLiteral("Recent Print Jobs"), &menu);
    const std::size_t shown = std::min(state.printLog.size(), kRecentPrintJobsShown);
    for (std::size_t i = 0; i < shown; ++i) addItem(*recent, labels, state.printLog[i].menuLine(), {});
    menu.addMenu(recent);
  }

  if (state.status.isPaired()) {
    addItem(menu, labels, state.supportTitle, state.supportSending ? std::function<void()>{} : actions.sendLog);
    QAction* login = addItem(menu, labels, "Open at Login", actions.toggleLoginItem);
    login->setCheckable(true);
    // setChecked does not emit triggered, so filling the menu never runs toggleLoginItem.
    login->setChecked(state.openAtLogin);
  }

  menu.addSeparator();

  // Three cases: no value leaves the item out, false shows it greyed, true makes it clickable.
  if (state.canCheckForUpdates)
    addItem(menu, labels, "Check for Updates\u2026", *state.canCheckForUpdates ? actions.checkForUpdates : std::function<void()>{});

  // Quit's "Q" is the menu's one access key.
  QAction* quit = addItem(menu, labels, "Quit " + state.appName, actions.quit, 0);
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
}

}  // namespace orvane
