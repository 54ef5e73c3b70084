#include "OrvanePrintAgent/LoginItem.hpp"

#include <QSettings>
#include <QString>

#include <system_error>

#include "PrintAgentCore/Flavor.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "SoftwareUpdate/InstallLayout.hpp"

namespace orvane {
namespace {

constexpr const char* kDefaultAppliedKey = "loginItemDefaultApplied";

std::string bundleIdentifier() {
  return Bundle::main().text(kBundleIdentifierKey).value_or("com.orvane.printagent");
}

std::filesystem::path installedProgram() {
  auto layout = InstallLayout::perUser(bundleIdentifier(), kProgramName);
  std::error_code ec;
  if (std::filesystem::exists(layout.launcher, ec)) return layout.launcher;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? layout.launcher : self;
}

QSettings settings() {
  return QSettings(QString::fromStdString(LoginItem::settingsFile().string()), QSettings::IniFormat);
}

}  // namespace

LoginItemService LoginItem::mainApp() {
  auto name = Bundle::main().text(kBundleDisplayNameKey).value_or("Orvane Print Agent");
  return LoginItemService(bundleIdentifier(), installedProgram(), name);
}

std::filesystem::path LoginItem::settingsFile() {
  return LoginItemService::defaultConfigHome() / bundleIdentifier() / "settings.ini";
}

bool LoginItem::set(bool on) {
  try {
    auto item = mainApp();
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

void LoginItem::applyDefaultAfterPairing() {
  if (settings().value(kDefaultAppliedKey, false).toBool()) return;
  if (!set(true)) return;
  auto s = settings();
  s.setValue(kDefaultAppliedKey, true);
  s.sync();
  // The login item is on; without the flag the next pairing only switches it on again.
  if (s.status() != QSettings::NoError)
    logAgentLine("could not save its settings in " + settingsFile().string());
}

}  // namespace orvane
