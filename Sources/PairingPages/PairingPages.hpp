#pragma once
// The three pairing dialogs. This module knows nothing of the agent: it builds each alert,
// places it, and reads its answer once the alert has finished; the application awaits them.
#include <QString>
#include <memory>
#include <optional>

#include "PairingPages/Alert.hpp"
#include "PairingPages/OneLine.hpp"

class QLineEdit;

namespace orvane::PairingPages {

class ConnectHold;

// "Pair with Labelcrest", with the code field. Continue with a blank code leaves the alert
// open, as if it ran again; nothing else is shown.
class CodeEntry : public Alert {
  Q_OBJECT

 public:
  explicit CodeEntry(const QString& prefill);
  QLineEdit& field() const { return *field_; }
  // The code as entered (untrimmed) when the alert finished with Continue; none otherwise.
  std::optional<QString> answer() const;

  void done(int result) override;

 private:
  QLineEdit* field_;
};

// "Connect this computer to “…”?", its Connect button held for `connectAfter` seconds.
class Confirmation : public Alert {
  Q_OBJECT

 public:
  Confirmation(const QString& store, const std::optional<QString>& domain, const std::optional<QString>& leaving,
               double connectAfter);
  QPushButton& connectButton() const { return *buttons()[0]; }
  QPushButton& cancelButton() const { return *buttons()[1]; }
  ConnectHold& hold() const { return *hold_; }
  // True when the alert finished with Connect.
  bool answer() const { return result() == firstButton; }

 private:
  ConnectHold* hold_;
};

// "This computer wasn’t paired", with the failure text.
class Failure : public Alert {
  Q_OBJECT

 public:
  explicit Failure(const QString& failure);
  // True when the alert finished with Try Again.
  bool answer() const { return result() == firstButton; }
};

// The hold of the confirmation's Connect button, in seconds.
inline constexpr double connectHoldSeconds = 1.0;

std::unique_ptr<CodeEntry> codeEntry(const QString& prefill);
std::unique_ptr<Confirmation> confirmation(const QString& store, const std::optional<QString>& domain,
                                           const std::optional<QString>& leaving,
                                           double connectAfter = connectHoldSeconds);
std::unique_ptr<Failure> failure(const QString& failure);

}  // namespace orvane::PairingPages
