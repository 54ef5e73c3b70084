/*
 * Builds a message dialog whose result code tells which button closed it. Buttons are numbered in
 * the order they are added, and a click passes its number to done(), which a subclass can override
 * to refuse closing. Escape and closing the window take the same path through the cancel button
 * when one is set. A floating alert also writes window manager hints to its X11 window as it is
 * shown.
 */
#include "PairingPages/Alert.hpp"

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <array>
#include <cstdlib>
#include <memory>

namespace orvane::PairingPages {
namespace {

// Waits for the server's reply, which xcb leaves to the caller to free. The 0 asks the server to
// create the atom if it does not exist; a failed request gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection, cookie, nullptr),
                                                                       &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// EWMH hints on the window before it is mapped: above other windows, sticky, and on every
// desktop. The window manager reads them when it takes the window; Qt adds its own states to
// _NET_WM_STATE without removing these.
void askForEveryWorkspace(QWidget& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Without an X11 connection, as on Wayland, there are no such properties to set.
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  // winId() creates the native window if there is none yet, so the properties have something to
  // attach to.
  const auto id = static_cast<xcb_window_t>(window.winId());
  const std::array<xcb_atom_t, 2> states{internAtom(connection, "_NET_WM_STATE_ABOVE"),
                                         internAtom(connection, "_NET_WM_STATE_STICKY")};
  // Format 32 makes the length count 32-bit items, so the two atoms are passed as 2, not as 8
  // bytes.
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, internAtom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                      states.size(), states.data());
  const uint32_t everyDesktop = 0xFFFFFFFF;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, internAtom(connection, "_NET_WM_DESKTOP"),
                      XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
  // xcb only queues requests; the flush sends them now.
  xcb_flush(connection);
}

}  // namespace

Alert::Alert(Style style) {
  setWindowTitle(QGuiApplication::applicationDisplayName());
  auto* icon = new QLabel;
  const auto standard = style == Style::warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
  const int size = this->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(this->style()->standardIcon(standard, nullptr, this).pixmap(size, size));
  icon->setAlignment(Qt::AlignTop);

  message_ = new QLabel;
  QFont bold = message_->font();
  bold.setBold(true);
  message_->setFont(bold);
  message_->setWordWrap(true);
  // Plain text shows names and messages literally: a “<b>” in one appears as typed instead of
  // changing the font.
  message_->setTextFormat(Qt::PlainText);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  informative_ = new QLabel;
  informative_->setWordWrap(true);
  informative_->setTextFormat(Qt::PlainText);
  informative_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  informative_->hide();

  texts_ = new QVBoxLayout;
  texts_->addWidget(message_);
  texts_->addWidget(informative_);
  auto* body = new QHBoxLayout;
  body->addWidget(icon, 0, Qt::AlignTop);
  body->addLayout(texts_, 1);
  buttonRow_ = new QHBoxLayout;
  buttonRow_->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body);
  layout->addLayout(buttonRow_);
  // The dialog keeps to its size hint, so it resizes itself when the informative text appears or
  // an accessory is added, and the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  message_->setMinimumWidth(300);
}

void Alert::setMessageText(const QString& text) { message_->setText(text); }

void Alert::setInformativeText(const QString& text) {
  informative_->setText(text);
  informative_->setVisible(!text.isEmpty());
}

void Alert::setAccessoryView(QWidget* view) { texts_->addWidget(view, 0, Qt::AlignLeft); }

QPushButton* Alert::addButton(const QString& title) {
  auto* button = new QPushButton(title);
  // Only the first button answers Return, and focus moving between buttons does not change that.
  button->setAutoDefault(false);
  // The list is read before this button is appended, so it is empty for the first button alone.
  // The result code below relies on the same order: the third button sees two others and gets
  // 1002.
  button->setDefault(buttons_.isEmpty());
  const int result = firstButton + static_cast<int>(buttons_.size());
  connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
  buttons_.append(button);
  // Index 0 holds the stretch, so each new button goes in right after it and pushes the earlier
  // ones to the right: adding Connect, then Cancel, shows Cancel, Connect.
  buttonRow_->insertWidget(1, button);
  return button;
}

// Pass a button made by addButton; for another one resultFor gives 0, the code of a plain
// rejection.
void Alert::setCancelButton(QPushButton* button) { cancel_ = button; }

void Alert::removeKeyEquivalent(QPushButton* button) { button->setDefault(false); }

void Alert::setFloating(bool floating) {
  floating_ = floating;
  // Qt hides a visible window when its flags change, so call this before the alert is shown.
  setWindowFlag(Qt::WindowStaysOnTopHint, floating);
}

QString Alert::messageText() const { return message_->text(); }

QString Alert::informativeText() const { return informative_->text(); }

int Alert::resultFor(const QPushButton* button) const {
  const auto index = buttons_.indexOf(const_cast<QPushButton*>(button));
  return index < 0 ? 0 : firstButton + static_cast<int>(index);
}

void Alert::reject() {
  if (cancel_) {
    // The caller sees the same code as for a click: 1001 when the cancel button was added second.
    done(resultFor(cancel_));
  } else {
    QDialog::reject();
  }
}

void Alert::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (floating_) askForEveryWorkspace(*this);
  // Brought to the front even when another application is active.
  raise();
  activateWindow();
}

}  // namespace orvane::PairingPages
