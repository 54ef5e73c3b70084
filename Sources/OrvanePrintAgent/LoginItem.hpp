#pragma once
// Open at login: the program's XDG autostart entry. The user switches it from the menu; the first
// successful pairing switches it on once by itself. No state of its own beyond one flag,
// "loginItemDefaultApplied", in the user's settings file of this application.
#include <filesystem>
#include <string_view>

#include "LoginItemService/LoginItemService.hpp"

namespace orvane {

// The program's file name, in the per-user installation's bin folders and the launcher.
inline constexpr std::string_view kProgramName = "orvane-print-agent";

class LoginItem {
 public:
  LoginItem() = delete;

  // The login item of this application, read afresh from the system on every call: the entry is
  // named after the bundle identifier and starts the installed program (the per-user launcher
  // when the per-user installation has one, else this running program).
  static LoginItemService mainApp();

  // Registers (true) or unregisters (false) the login item; true when the system accepted it.
  // A failure is logged as "Open at login could not be changed: " and its description.
  static bool set(bool on);

  // Switches open at login on the first time it is called after a pairing; once that worked, it
  // never touches the login item again.
  static void applyDefaultAfterPairing();

  // $XDG_CONFIG_HOME/<bundle identifier>/settings.ini, which holds "loginItemDefaultApplied".
  static std::filesystem::path settingsFile();
};

}  // namespace orvane
