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

// Removes every item of `menu` (submenus included) and adds the items for `state`.
void fillStatusMenu(QMenu& menu, const StatusMenuState& state, const StatusMenuActions& actions);

}  // namespace orvane
