#pragma once
// A modal alert in the manner of the desktop's message boxes: a bold message, an informative
// text, an optional accessory widget and a row of buttons, the first one rightmost. It is a
// QDialog: open it with awaitDialog and read the button from the result code.
#include <QDialog>
#include <QList>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

namespace orvane::PairingPages {

class Alert : public QDialog {
  Q_OBJECT

 public:
  enum class Style { informational, warning };
  // The result code of the first button; the next buttons follow (1001, 1002, …).
  static constexpr int firstButton = 1000;

  explicit Alert(Style style = Style::informational);

  void setMessageText(const QString& text);
  void setInformativeText(const QString& text);
  // Placed between the texts and the buttons; the alert takes ownership.
  void setAccessoryView(QWidget* view);
  // Adds a button after the ones already there. The first one is the default button (Return
  // presses it) until its key equivalent is removed.
  QPushButton* addButton(const QString& title);
  // Escape, closing the window and reject() press this button.
  void setCancelButton(QPushButton* button);
  void removeKeyEquivalent(QPushButton* button);
  // Kept above other windows and on every workspace, raised even when another application is
  // active (X11 window manager hints; a Wayland compositor decides for itself).
  void setFloating(bool floating);

  QString messageText() const;
  QString informativeText() const;
  const QList<QPushButton*>& buttons() const { return buttons_; }
  // The result code of `button`; 0 when it is none of this alert's.
  int resultFor(const QPushButton* button) const;

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* message_;
  QLabel* informative_;
  QVBoxLayout* texts_;
  QHBoxLayout* buttonRow_;
  QList<QPushButton*> buttons_;
  QPushButton* cancel_ = nullptr;
  bool floating_ = false;
};

}  // namespace orvane::PairingPages
