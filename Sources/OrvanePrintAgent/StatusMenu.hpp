#pragma once
// The status menu's items, made anew from the moment's state each time the menu opens.
#include <QMenu>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PrintAgentCore/AgentStatus.hpp"
#include "PrintAgentCore/Support/PrintLog.hpp"

namespace orvane {

// What the menu shows, read once when it opens.
struct StatusMenuState {
  std::optional<std::string> heading;  // development builds only
  AgentStatus status;
  std::vector<PrintLogEntry> printLog;  // newest first; the menu shows the first ten
  // Shown only while paired.
  std::string supportTitle;
  bool supportSending = false;
  bool openAtLogin = false;
  // Only with the update delegate: whether a check is possible now.
  std::optional<bool> canCheckForUpdates;
  std::string appName;
};

// What the items do. An empty function leaves its item without action (shown disabled).
struct StatusMenuActions {
  std::function<void()> pair;
  std::function<void()> sendLog;
  std::function<void()> toggleLoginItem;
  std::function<void()> checkForUpdates;
  std::function<void()> quit;
};

inline constexpr std::size_t kRecentPrintJobsShown = 10;

// Who draws a menu's labels: Qt itself, which reads "&" as its access-key mark, or the desktop's
// tray host, to which Qt exports the menu over dbusmenu, where "_" is the mark.
enum class MenuLabels { qt, dbusmenu };

// dbusmenu when Qt exports `menu` to a tray host, qt when Qt draws it. Qt gives a menu of ours a
// platform menu only as the context menu of a StatusNotifierItem, which it exports.
MenuLabels labelsOf(QMenu& menu);

// The action text that shows `text` unchanged to whoever draws it, with an access key on the
// character at byte `accessKey` when given. For dbusmenu: Qt 6.4's export turns the first "&"
// of a text (unless it ends the text) into "_" and passes everything else on, so "_" is
// doubled and an access key is marked with "&"; without one, a text's first "&" is doubled
// and reaches the host as "_&", a literal "&" that is also the item's access key: Qt leaves no
// other way for an "&" to arrive. The status menu's names all sit on disabled items.
QString menuText(const std::string& text, MenuLabels labels, std::optional<std::size_t> accessKey = std::nullopt);

// Removes every item of `menu` (submenus included) and adds the items for `state`, labelled for
// whoever draws `menu`.
void fillStatusMenu(QMenu& menu, const StatusMenuState& state, const StatusMenuActions& actions);

}  // namespace orvane
