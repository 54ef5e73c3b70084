#include "OrvanePrintAgent/StatusItem.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <QCursor>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

// The icons live in the application's static library: register them before first use.
static void registerIcons() { Q_INIT_RESOURCE(icons); }

namespace orvane {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// Qt decides between a StatusNotifierItem and an XEmbed icon the first time it is asked about a
// tray, and never again: it must not be asked before a tray host is there, so this looks first.
bool statusNotifierHostPresent() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

// An XEmbed tray owns the _NET_SYSTEM_TRAY_S<screen> selection of the X display.
bool xembedTrayPresent() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  int screen = 0;
  if (const char* display = std::getenv("DISPLAY")) {
    if (const char* dot = std::strrchr(display, '.'); dot && std::strchr(display, ':') < dot) screen = std::atoi(dot + 1);
  }
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  auto cookie = xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str());
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(xcb_intern_atom_reply(connection, cookie, nullptr),
                                                                      &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr), &std::free);
  return owner && owner->owner != XCB_WINDOW_NONE;
}

bool trayHostPresent() { return statusNotifierHostPresent() || xembedTrayPresent(); }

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

StatusItem::StatusItem(QMenu* menu, QMenu* popup, QString appName, bool devBadge, QObject* parent)
    : QObject(parent), menu_(menu), popup_(popup), appName_(std::move(appName)), devBadge_(devBadge) {
  // A StatusNotifierItem host announces itself by this bus name; Qt binds to the host it finds
  // when the icon is made, so the icon is made again whenever the name changes hands.
  if (QDBusConnection::sessionBus().isConnected()) {
    watcher_ = new QDBusServiceWatcher(kWatcherService, QDBusConnection::sessionBus(),
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { hostChanged(); });
    // A new watcher's name appears before its host has registered with it.
    QDBusConnection::sessionBus().connect(kWatcherService, kWatcherPath, kWatcherService,
                                          QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistered()));
  }
  // An XEmbed tray has no bus name to watch: look for one now and then while there is no tray.
  lookForTray_.setInterval(2000);
  connect(&lookForTray_, &QTimer::timeout, this, [this] {
    if (trayHostPresent()) makeTrayIcon();
  });
  hostChanged();
}

void StatusItem::hostRegistered() {
  if (!tray_) hostChanged();
}

StatusItem::~StatusItem() = default;

void StatusItem::hostChanged() {
  dropTrayIcon();
  if (trayHostPresent()) makeTrayIcon();
  else lookForTray_.start();
}

void StatusItem::makeTrayIcon() {
  lookForTray_.stop();
  if (tray_) return;
  tray_ = std::make_unique<QSystemTrayIcon>();
  if (menu_) tray_->setContextMenu(menu_);
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A plain click opens the menu too, as a menu-only item should. Qt draws that one itself,
    // and its labels follow Qt's rules, not those of the menu exported to the host.
    if (reason == QSystemTrayIcon::Trigger && popup_) popup_->popup(QCursor::pos());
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
