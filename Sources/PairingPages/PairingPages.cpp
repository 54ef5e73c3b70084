/*
 * Fills the shared alert with the texts and buttons of the three pairing dialogs: entering a code,
 * confirming the store and reporting a failure. In each, the first button goes on and the second
 * is Cancel, so firstButton is the code that means yes.
 */
#include "PairingPages/PairingPages.hpp"

#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include "PairingPages/ConnectHold.hpp"

namespace orvane::PairingPages {

CodeEntry::CodeEntry(const QString& prefill) {
  setMessageText(QStringLiteral("Pair with Labelcrest"));
  setInformativeText(QStringLiteral("Paste the pairing code from Labelcrest’s Osprel setup."));
  field_ = new QLineEdit;
  field_->setFixedSize(240, 24);
  field_->setPlaceholderText(QStringLiteral("ABCDE-FGHJK"));
  field_->setText(prefill);
  setAccessoryView(field_);
  addButton(QStringLiteral("Continue"));
  setCancelButton(addButton(QStringLiteral("Cancel")));
  field_->setFocus();
}

std::optional<QString> CodeEntry::answer() const {
  // Cancel gives 1001 and a dialog not yet closed gives 0, so both return nothing. The text comes
  // back untrimmed.
  if (result() != firstButton) return std::nullopt;
  return field_->text();
}

// Button clicks and Escape both end here. Continue with a blank field keeps the dialog open, while
// Cancel passes whatever the field holds.
void CodeEntry::done(int result) {
  if (result == firstButton && field_->text().trimmed().isEmpty()) {
    field_->setFocus();
    return;
  }
  Alert::done(result);
}

Confirmation::Confirmation(const QString& store, const std::optional<QString>& domain,
                           const std::optional<QString>& leaving, double connectAfter) {
  // Flattened because the paragraphs below are joined by blank lines: a line break inside a name
  // could otherwise pass for a paragraph of the dialog.
  const QString name = oneLine(store);
  setMessageText(QStringLiteral("Connect this computer to “") + name + QStringLiteral("”?"));
  QStringList paragraphs;
  if (domain) paragraphs << oneLine(*domain);
  if (leaving) {
    const QString left = oneLine(*leaving);
    paragraphs << QStringLiteral("This computer is connected to ") + left + QStringLiteral(". Connecting moves it to ") +
                      name + QStringLiteral(", and ") + left + QStringLiteral(" can no longer print here.");
  }
  paragraphs << QStringLiteral(
      "Print jobs from this store’s Labelcrest will print on this computer. Only continue if this is your store.");
  setInformativeText(paragraphs.join(QStringLiteral("\n\n")));

  QPushButton* connectButton = addButton(QStringLiteral("Connect"));
  // Return must not press Connect, so that connecting takes a deliberate act.
  removeKeyEquivalent(connectButton);
  hold_ = new ConnectHold(*connectButton, connectAfter);
  // The hold does not start its timer when made; without this call Connect would work at once. A
  // connectAfter of 1.5 keeps it disabled for 1500 ms.
  hold_->startWait();
  setCancelButton(addButton(QStringLiteral("Cancel")));
  setFloating(true);
}

Failure::Failure(const QString& failure) : Alert(Style::warning) {
  setMessageText(QStringLiteral("This computer wasn’t paired"));
  setInformativeText(failure);
  addButton(QStringLiteral("Try Again"));
  setCancelButton(addButton(QStringLiteral("Cancel")));
  setFloating(true);
}

std::unique_ptr<CodeEntry> codeEntry(const QString& prefill) { return std::make_unique<CodeEntry>(prefill); }

std::unique_ptr<Confirmation> confirmation(const QString& store, const std::optional<QString>& domain,
                                           const std::optional<QString>& leaving, double connectAfter) {
  return std::make_unique<Confirmation>(store, domain, leaving, connectAfter);
}

std::unique_ptr<Failure> failure(const QString& failure) { return std::make_unique<Failure>(failure); }

}  // namespace orvane::PairingPages
