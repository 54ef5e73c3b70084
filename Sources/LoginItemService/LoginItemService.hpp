#pragma once
// Open at login through XDG autostart: the desktop starts every entry
// $XDG_CONFIG_HOME/autostart/<id>.desktop (default ~/.config/autostart) when the user logs in.
//
// The item is enabled exactly when that entry exists and is not switched off (Hidden=true, or
// X-GNOME-Autostart-enabled=false, as desktop settings panels write it). Registering writes our
// own entry in one atomic step (a switched-off entry is replaced); unregistering removes the
// entry. Calls block on the file system only, briefly, and are safe from any thread.
#include <filesystem>
#include <stdexcept>
#include <string>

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
  // `configHome` defaults to $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
  LoginItemService(std::string identifier, std::filesystem::path program, std::string name,
                   std::filesystem::path configHome = defaultConfigHome());

  static std::filesystem::path defaultConfigHome();

  const std::filesystem::path& entry() const { return entry_; }
  Status status() const;
  // What one autostart entry says, as the desktop reads it: notRegistered when there is no such
  // file, disabled when it is switched off or cannot be read.
  static Status readEntry(const std::filesystem::path& entry);

  // Both throw LoginItemError. Unregistering an item that is not registered succeeds.
  void registerItem() const;
  void unregisterItem() const;

 private:
  std::filesystem::path program_;
  std::string name_;
  std::filesystem::path entry_;
};

}  // namespace orvane
