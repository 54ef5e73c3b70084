#include "PairingPages/ConnectHold.hpp"

#include <QEvent>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::PairingPages {

ConnectHold::ConnectHold(QPushButton& button, double delay) : QWidget(&button), button_(&button), delay_(delay) {
  setGeometry(button.rect());
  // Nothing of its own to draw: the button shows through.
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  setFocusPolicy(Qt::NoFocus);
  wait_.setSingleShot(true);
  wait_.setTimerType(Qt::PreciseTimer);
  connect(&wait_, &QTimer::timeout, this, &ConnectHold::reenable);
  button.installEventFilter(this);
  show();
}

void ConnectHold::startWait() {
  if (button_) button_->setEnabled(false);
  // NaN, negative and huge delays must not wrap into a timer that never fires or fires at once.
  const double ms = std::isfinite(delay_) ? std::clamp(delay_ * 1000.0, 0.0, double(std::numeric_limits<int>::max())) : 0.0;
  wait_.start(static_cast<int>(std::lround(ms)));
  followButtonState();
}

void ConnectHold::reenable() {
  if (button_) button_->setEnabled(true);
  followButtonState();
}

void ConnectHold::followButtonState() {
  setAttribute(Qt::WA_TransparentForMouseEvents, !button_ || button_->isEnabled());
}

bool ConnectHold::event(QEvent* event) {
  // Delivered here, though the hold is disabled with its button, before QWidget drops them.
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      startWait();
      event->accept();
      return true;
    default:
      return QWidget::event(event);
  }
}

bool ConnectHold::eventFilter(QObject* watched, QEvent* event) {
  if (watched == button_) {
    if (event->type() == QEvent::Resize) {
      resize(static_cast<QResizeEvent*>(event)->size());
    } else if (event->type() == QEvent::EnabledChange) {
      followButtonState();
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace orvane::PairingPages
