/*
 * Each dialog method builds one alert from texts converted to Qt strings, suspends until the
 * dialog is done, and then reads the answer from the alert, which the coroutine's frame keeps
 * alive across the wait.
 */
#include "OrvanePrintAgent/PairingPrompt.hpp"

#include "OrvanePrintAgent/AwaitDialog.hpp"
#include "PairingPages/PairingPages.hpp"

namespace orvane::PairingPrompt {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Keeps absence apart from empty text: nullopt stays nullopt, while "" becomes a present, empty
// QString.
std::optional<QString> qt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return qt(*text);
}

}  // namespace

Task<std::optional<std::string>> Screens::askForCode(std::string prefill) {
  auto alert = PairingPages::codeEntry(qt(prefill));
  co_await awaitDialog(*alert);
  const auto code = alert->answer();
  if (!code) co_return std::nullopt;
  co_return code->toStdString();
}

Task<bool> Screens::confirm(PrintAgentAPI::PairingCodeStore store, std::optional<std::string> leaving) {
  auto alert = PairingPages::confirmation(qt(store.storeName), qt(store.storeDomain), qt(leaving));
  co_await awaitDialog(*alert);
  co_return alert->answer();
}

Task<bool> Screens::askToTryAgain(std::string failure) {
  auto alert = PairingPages::failure(qt(failure));
  co_await awaitDialog(*alert);
  co_return alert->answer();
}

}  // namespace orvane::PairingPrompt
