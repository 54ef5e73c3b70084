#include "OrvanePrintAgent/StatusItem.hpp"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

// The icons live in the application's static library: register them before first use.
static void registerIcons() { Q_INIT_RESOURCE(icons); }

namespace orvane {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

QPixmap render(const std::string& symbolName, int size, bool devBadge) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QSvgRenderer svg(QStringLiteral(":/icons/%1.svg").arg(QString::fromStdString(symbolName)));
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  if (svg.isValid()) svg.render(&painter, QRectF(0, 0, size, size));
  if (devBadge) {
    // The tray has no title beside the icon: the badge goes into the image's lower part.
    const qreal height = size * 0.42;
    const QRectF band(0, size - height, size, height);
    QPainterPath rounded;
    rounded.addRoundedRect(band, height * 0.25, height * 0.25);
    painter.fillPath(rounded, QColor(0xc0, 0x1c, 0x28));
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(std::max(5, static_cast<int>(height * 0.8)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(band, Qt::AlignCenter, QStringLiteral("DEV"));
  }
  return pixmap;
}

}  // namespace

QIcon StatusItem::icon(const std::string& symbolName, bool devBadge) {
  static const bool registered = (registerIcons(), true);
  (void)registered;
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(render(symbolName, size, devBadge));
  return icon;
}

StatusItem::StatusItem(QMenu* menu, QString appName, bool devBadge, QObject* parent)
    : QObject(parent), menu_(menu), appName_(std::move(appName)), devBadge_(devBadge) {
  // A StatusNotifierItem host announces itself by this bus name; Qt binds to the host it finds
  // when the icon is made, so the icon is made again whenever the name changes hands.
  if (QDBusConnection::sessionBus().isConnected()) {
    watcher_ = new QDBusServiceWatcher(kWatcherService, QDBusConnection::sessionBus(),
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { hostChanged(); });
  }
  // An XEmbed tray has no bus name to watch: look for one now and then while there is no tray.
  lookForTray_.setInterval(2000);
  connect(&lookForTray_, &QTimer::timeout, this, [this] {
    if (QSystemTrayIcon::isSystemTrayAvailable()) makeTrayIcon();
  });
  hostChanged();
}

StatusItem::~StatusItem() = default;

void StatusItem::hostChanged() {
  dropTrayIcon();
  if (QSystemTrayIcon::isSystemTrayAvailable()) makeTrayIcon();
  else lookForTray_.start();
}

void StatusItem::makeTrayIcon() {
  lookForTray_.stop();
  if (tray_) return;
  tray_ = std::make_unique<QSystemTrayIcon>();
  if (menu_) tray_->setContextMenu(menu_);
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A plain click opens the menu too, as a menu-only item should.
    if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
  });
  apply();
}

void StatusItem::dropTrayIcon() {
  if (!tray_) return;
  tray_->hide();
  tray_.reset();
}

void StatusItem::show(const AgentStatus& status) {
  symbolName_ = status.symbolName();
  toolTip_ = QString::fromStdString(status.title());
  accessibleText_ = appName_ + QStringLiteral(": ") + toolTip_;
  apply();
}

void StatusItem::apply() {
  if (!tray_ || symbolName_.empty()) return;
  tray_->setIcon(icon(symbolName_, devBadge_));
  tray_->setToolTip(toolTip_);
  if (!tray_->isVisible()) tray_->show();  // shown once it has an icon
}

}  // namespace orvane
