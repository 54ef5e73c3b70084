#pragma once
// Open at login through XDG autostart. At login the desktop starts the entry <id>.desktop of
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) or, when the user has none of that
// name, the first one found in the folders of $XDG_CONFIG_DIRS (default /etc/xdg), each plus
// "autostart", as a package or an administrator installs it.
//
// The item is enabled exactly when the entry that counts exists and is not switched off (Hidden,
// or X-GNOME-Autostart-enabled=false, as desktop settings panels write it). Registering writes
// the user's own entry in one atomic step (a switched-off entry is replaced); unregistering
// removes it and, when a system entry would still start the program, writes a user entry with
// Hidden=true over it. Either succeeds only when the entries, read back, say the change took.
// Calls block on the file system only, briefly, and are safe from any thread.
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A failed change; what() is a readable description naming the entry and the system's reason.
struct LoginItemError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LoginItemService {
 public:
  enum class Status { enabled, notRegistered, disabled };

  // `identifier` names the entry file (a bundle identifier: letters, digits, '.', '-', '_');
  // `program` is the absolute path of the program the desktop starts; `name` is the entry's title.
  // `configHome` defaults to $XDG_CONFIG_HOME when it is an absolute path, else ~/.config;
  // `configDirs` to the absolute folders of $XDG_CONFIG_DIRS, else /etc/xdg, in their order.
  LoginItemService(std::string identifier, std::filesystem::path program, std::string name,
                   std::filesystem::path configHome = defaultConfigHome(),
                   std::vector<std::filesystem::path> configDirs = defaultConfigDirs());

  // Letters, digits, '.', '-', '_', not starting with '.': one file name, never a path.
  static bool isEntryName(std::string_view identifier);
  static std::filesystem::path defaultConfigHome();
  static std::vector<std::filesystem::path> defaultConfigDirs();

  // The user's entry, the one this item writes.
  const std::filesystem::path& entry() const { return entry_; }
  Status status() const;
  // What one autostart entry says, as the desktop reads it: notRegistered when there is no such
  // file, disabled when it is switched off or cannot be read. The one place an entry is read.
  static Status readEntry(const std::filesystem::path& entry);

  // Both throw LoginItemError. Unregistering an item that is not registered succeeds.
  void registerItem() const;
  void unregisterItem() const;

 private:
  void writeEntry(bool hidden) const;

  std::filesystem::path program_;
  std::string name_;
  std::filesystem::path entry_;
  std::vector<std::filesystem::path> systemEntries_;
};

}  // namespace orvane
