#include "LoginItemService/LoginItemService.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "Files/ReplaceFile.hpp"
#include "Files/XDG.hpp"

namespace orvane {
namespace {

bool hasControl(std::string_view s) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A string value of a desktop entry: backslash escapes for the characters a line cannot hold.
std::string escapedValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, '%' doubled so it is
// never read as a field code; the result is then escaped as any string value.
std::string execArgument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  bool quote = arg.find_first_of(reserved) != std::string_view::npos;
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    // The path /opt/My $App becomes "/opt/My \$App" with its quotes, and escapedValue then doubles
    // the backslash: "/opt/My \\$App".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted = "\"" + quoted + "\"";
  return escapedValue(quoted);
}

[[noreturn]] void fail(const std::filesystem::path& entry, std::string_view what, int error) {
  throw LoginItemError("The autostart entry " + entry.string() + " could not be " + std::string(what) + ": " +
                       std::strerror(error) + ".");
}

}  // namespace

bool LoginItemService::isEntryName(std::string_view s) {
  if (s.empty() || s.front() == '.') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

LoginItemService::LoginItemService(std::string identifier, std::filesystem::path program, std::string name,
                                   std::filesystem::path configHome, std::vector<std::filesystem::path> configDirs)
    : program_(std::move(program)), name_(std::move(name)) {
  if (!isEntryName(identifier)) throw std::invalid_argument("not an identifier for an autostart entry: " + identifier);
  const std::string file = identifier + ".desktop";
  entry_ = configHome / "autostart" / file;
  for (const auto& dir : configDirs) systemEntries_.push_back(dir / "autostart" / file);
}

std::filesystem::path LoginItemService::defaultConfigHome() {
  return files::configHome().value_or("/.config");
}

std::vector<std::filesystem::path> LoginItemService::defaultConfigDirs() {
  return files::configDirs();
}

LoginItemService::Status LoginItemService::readEntry(const std::filesystem::path& entry) {
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Status::notRegistered;
  // Read as the desktop that acts on it reads it, by GLib's key-file rules: the last of repeated
  // keys counts, "1" is true, and a file GLib cannot read (a NUL byte, a byte-order mark) starts
  // nothing.
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_file(file.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr)) return Status::disabled;
  std::unique_ptr<gchar, decltype(&g_free)> start(g_key_file_get_start_group(file.get()), g_free);
  if (!start || std::string_view(start.get()) != G_KEY_FILE_DESKTOP_GROUP) return Status::disabled;
  if (g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr))
    return Status::disabled;
  // Present and not true (false, or not a boolean at all) switches it off.
  constexpr const char* kEnabledKey = "X-GNOME-Autostart-enabled";
  if (g_key_file_has_key(file.get(), G_KEY_FILE_DESKTOP_GROUP, kEnabledKey, nullptr) &&
      !g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, kEnabledKey, nullptr))
    return Status::disabled;
  return Status::enabled;
}

LoginItemService::Status LoginItemService::status() const {
  // The user's entry overrides every system entry of the same name; of those, the first counts.
  Status status = readEntry(entry_);
  for (std::size_t i = 0; status == Status::notRegistered && i < systemEntries_.size(); ++i)
    status = readEntry(systemEntries_[i]);
  return status;
}

void LoginItemService::writeEntry(bool hidden) const {
  if (!program_.is_absolute() || hasControl(program_.string()))
    throw LoginItemError("The program " + program_.string() + " cannot be started at login: its path is not usable.");
  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=" + escapedValue(name_) + "\n"
                           "Exec=" + execArgument(program_.string()) + "\n"
                           "Terminal=false\n" +
                           (hidden ? "Hidden=true\n" : "X-GNOME-Autostart-enabled=true\n");

  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) fail(entry_, "written", ec.value());

  // Written beside the entry and renamed over it: the desktop never reads half an entry.
  try {
    files::replaceFile(entry_, text, {.mode = 0644});
  } catch (const files::ReplaceError& e) {
    // The entry is in place once renamed; a folder that cannot be flushed does not undo that.
    if (e.step == files::ReplaceError::Step::openFolder || e.step == files::ReplaceError::Step::flushFolder) return;
    fail(entry_, "written", e.code().value());
  }
}

void LoginItemService::registerItem() const {
  writeEntry(false);
  if (status() != Status::enabled)
    throw LoginItemError("The autostart entry " + entry_.string() + " was written, but the desktop would not start it.");
}

void LoginItemService::unregisterItem() const {
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) fail(entry_, "removed", errno);
  // A system entry of the same name still starts the program: the user's own entry switches it off.
  if (status() == Status::enabled) writeEntry(true);
  if (status() == Status::enabled)
    throw LoginItemError("The autostart entry " + entry_.string() + " could not switch off the desktop's own entry.");
}

}  // namespace orvane
