#pragma once
// A transparent child laid over a button that holds it disabled for `delay` seconds after the
// hold starts and after every mouse press or release over it, swallowing those clicks: the
// button works only once the pointer has left it alone for the whole delay.
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace orvane::PairingPages {

class ConnectHold : public QWidget {
  Q_OBJECT

 public:
  // Made only in code, over `button` (as its child, with its size) and following its size.
  ConnectHold(QPushButton& button, double delay);

  // Disables the button and (re)starts the one-shot timer that enables it again.
  void startWait();
  double delay() const { return delay_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reenable();
  // Clicks reach the hold only while the button is disabled; otherwise they pass to the button.
  void followButtonState();

  QPointer<QPushButton> button_;
  double delay_;
  QTimer wait_;
};

}  // namespace orvane::PairingPages
