/*
 * Switches the program's autostart entry and keeps one flag in an ini file, so that the switch-on
 * after pairing stops once it has worked. Both the service object and the QSettings are built anew
 * for each call, so nothing is cached here and outside changes are picked up. set turns exceptions
 * into a log line and false, and applyDefaultAfterPairing relies on that result before it writes
 * the flag.
 */
#include "OrvanePrintAgent/LoginItem.hpp"

#include <QSettings>
#include <QString>

#include <system_error>

#include "PrintAgentCore/Foundation/Log.hpp"
#include "SoftwareUpdate/InstallLayout.hpp"

namespace orvane {
namespace {

constexpr const char* kDefaultAppliedKey = "loginItemDefaultApplied";

std::filesystem::path installedProgram(const AppIdentity& identity) {
  auto layout = InstallLayout::perUser(identity.bundleIdentifier, identity.programName);
  std::error_code ec;
  // An error from exists() counts as "no launcher". If the running program's own path cannot be
  // read either, the launcher path is returned although it was not found.
  if (std::filesystem::exists(layout.launcher, ec)) return layout.launcher;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? layout.launcher : self;
}

QSettings settings(const AppIdentity& identity) {
  return QSettings(QString::fromStdString(LoginItem::settingsFile(identity).string()), QSettings::IniFormat);
}

}  // namespace

LoginItemService LoginItem::mainApp(const AppIdentity& identity) {
  return LoginItemService(identity.bundleIdentifier, installedProgram(identity), identity.appName);
}

std::filesystem::path LoginItem::settingsFile(const AppIdentity& identity) {
  return LoginItemService::defaultConfigHome() / identity.bundleIdentifier / "settings.ini";
}

bool LoginItem::set(const AppIdentity& identity, bool on) {
  try {
    // Built inside the try, so a std::exception thrown while making the item also ends as false.
    auto item = mainApp(identity);
    if (on)
      item.registerItem();
    else
      item.unregisterItem();
    return true;
  } catch (const std::exception& e) {
    logLine(std::string("Open at login could not be changed: ") + e.what());
    return false;
  }
}

void LoginItem::applyDefaultAfterPairing(const AppIdentity& identity) {
  if (settings(identity).value(kDefaultAppliedKey, false).toBool()) return;
  // A failed switch-on leaves the flag unset, so the next call tries again.
  if (!set(identity, true)) return;
  auto s = settings(identity);
  s.setValue(kDefaultAppliedKey, true);
  // Writes the file now, so that status() below reports a failed write; otherwise it would happen
  // only after the check.
  s.sync();
  // The login item is on; without the flag the next pairing only switches it on again.
  if (s.status() != QSettings::NoError)
    logAgentLine("could not save its settings in " + settingsFile(identity).string());
}

}  // namespace orvane
