#include "OrvanePrintAgent/SupportPrompt.hpp"

#include <QLineEdit>
#include <QPushButton>

#include <limits>
#include <memory>

#include "OrvanePrintAgent/AwaitDialog.hpp"
#include "PairingPages/Alert.hpp"

namespace orvane {
namespace {

constexpr std::size_t kNoButton = std::numeric_limits<std::size_t>::max();

std::unique_ptr<PairingPages::Alert> makeAlert(const SupportPrompt::Alert& content) {
  auto alert = std::make_unique<PairingPages::Alert>(content.warning ? PairingPages::Alert::Style::warning
                                                                  : PairingPages::Alert::Style::informational);
  alert->setMessageText(QString::fromStdString(content.messageText));
  alert->setInformativeText(QString::fromStdString(content.informativeText));
  QPushButton* last = nullptr;
  for (const auto& title : content.buttons) last = alert->addButton(QString::fromStdString(title));
  // Escape means the last choice: Cancel, Later, or OK when it is the only one.
  if (last) alert->setCancelButton(last);
  // The agent has no window of its own: its dialogs come to the front by themselves.
  alert->setFloating(true);
  return alert;
}

// The index of the button that closed the alert, or kNoButton.
std::size_t chosenButton(int result) {
  return result >= PairingPages::Alert::firstButton ? static_cast<std::size_t>(result - PairingPages::Alert::firstButton)
                                                    : kNoButton;
}

}  // namespace

Task<std::optional<std::string>> SupportDialogs::askForNote() {
  const SupportPrompt::Alert content = SupportPrompt::consentAlert();
  auto alert = makeAlert(content);
  auto* field = new QLineEdit;
  field->setPlaceholderText(QString::fromStdString(content.fieldPlaceholder.value_or("")));
  field->setFixedSize(static_cast<int>(content.fieldWidth), static_cast<int>(content.fieldHeight));
  alert->setAccessoryView(field);
  field->setFocus();
  const int result = co_await awaitDialog(*alert);
  co_return SupportPrompt::note(chosenButton(result), field->text().toStdString());
}

Task<bool> SupportDialogs::show(SupportLogOutcome outcome) {
  auto alert = makeAlert(SupportPrompt::outcomeAlert(outcome));
  const int result = co_await awaitDialog(*alert);
  co_return SupportPrompt::triedAgain(outcome, chosenButton(result));
}

}  // namespace orvane
