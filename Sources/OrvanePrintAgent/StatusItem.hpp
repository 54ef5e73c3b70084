#pragma once
// The agent's face in the system tray: an icon per status (with the " DEV" badge painted in for
// development builds), the status title as tool tip, and the status menu. The desktop's tray
// may appear after the agent, go away and come back: the icon is made whenever a tray host is
// there and made again when the host is replaced.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>
#include <string>

#include "PrintAgentCore/AgentStatus.hpp"

class QDBusServiceWatcher;
class QMenu;

namespace orvane {

class StatusItem : public QObject {
  Q_OBJECT

 public:
  // The menus stay the caller's: `menu` is the tray's context menu (exported to a
  // StatusNotifierItem host, or drawn by Qt in an XEmbed tray), `popup` the one Qt draws itself
  // when the icon is clicked.
  StatusItem(QMenu* menu, QMenu* popup, QString appName, bool devBadge, QObject* parent = nullptr);
  ~StatusItem() override;

  // Icon, tool tip and accessibility text for `status`.
  void show(const AgentStatus& status);

  // The icon for a status symbol: its shipped image, with the badge when asked.
  static QIcon icon(const std::string& symbolName, bool devBadge);

  QString toolTip() const { return toolTip_; }
  QString accessibleText() const { return accessibleText_; }
  std::string symbolName() const { return symbolName_; }
  // The tray icon while a tray host is there.
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }

 private Q_SLOTS:
  void hostRegistered();

 private:
  void makeTrayIcon();
  void dropTrayIcon();
  void apply();
  void hostChanged();

  QPointer<QMenu> menu_;
  QPointer<QMenu> popup_;
  QString appName_;
  bool devBadge_;
  std::string symbolName_;
  QString toolTip_;
  QString accessibleText_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QDBusServiceWatcher* watcher_ = nullptr;
  QTimer lookForTray_;
};

}  // namespace orvane
