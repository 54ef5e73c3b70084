#pragma once
// Open at login: the program's XDG autostart entry. The user switches it from the menu; the first
// successful pairing switches it on once by itself. No state of its own beyond one flag,
// "loginItemDefaultApplied", in the user's settings file of this application.
#include <filesystem>

#include "LoginItemService/LoginItemService.hpp"
#include "OrvanePrintAgent/AppIdentity.hpp"

namespace orvane {

class LoginItem {
 public:
  LoginItem() = delete;

  // The login item of this application, read afresh from the system on every call: the entry is
  // named after the bundle identifier and starts the installed program (the per-user launcher
  // when the per-user installation has one, else this running program).
  static LoginItemService mainApp(const AppIdentity& identity);

  // Registers (true) or unregisters (false) the login item; true when the system accepted it.
  // A failure is logged as "Open at login could not be changed: " and its description.
  static bool set(const AppIdentity& identity, bool on);

  // Switches open at login on the first time it is called after a pairing; once that worked, it
  // never touches the login item again.
  static void applyDefaultAfterPairing(const AppIdentity& identity);

  // $XDG_CONFIG_HOME/<bundle identifier>/settings.ini, which holds "loginItemDefaultApplied".
  static std::filesystem::path settingsFile(const AppIdentity& identity);
};

}  // namespace orvane
