#pragma once
// The per-user installation of a program that updates itself. The program's own install step and
// the updater both use this layout; nothing else writes into it.
//
//   ~/.local/lib/<bundle id>/                 root
//     versions/<version>/                     one unpacked update archive per version; holds at
//       bin/<program>                         least the program, an executable regular file
//     current -> versions/<version>           relative symlink: the installed version. It is only
//                                             ever replaced by rename(2) of a new symlink over
//                                             it, so it always names one complete version
//     downloads/                              partial and finished update archives
//   ~/.local/bin/<program> -> ~/.local/lib/<bundle id>/current/bin/<program>
//                                             the launcher: desktop entries, the autostart entry
//                                             and the relaunch all start the program through it
//
// <version> is dotted decimal ("1.4.0"). Installing a version = unpacking it into versions/
// (under a temporary name, renamed when complete), then swapping `current`; the versions other
// than the new and the previous one are removed afterwards. The previous one is kept because
// the running program may still read files from it.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path launcher;
  std::string program;  // the program's file name

  // The layout under $HOME (as above), or under / when $HOME is not an absolute path.
  static InstallLayout perUser(std::string_view bundleIdentifier, std::string_view program);

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path downloads() const { return root / "downloads"; }
  std::filesystem::path versionFolder(std::string_view version) const { return versions() / std::string(version); }
  // The program inside a version folder (or inside `current`).
  std::filesystem::path programIn(const std::filesystem::path& folder) const { return folder / "bin" / program; }

  // The version `current` names, or empty when nothing is installed.
  std::string installedVersion() const;

  // Makes `version` (already unpacked in versions/) the installed one in one atomic step, makes
  // the launcher when it is missing or points elsewhere, and removes older versions except the
  // one it replaced. Throws std::runtime_error with a readable description; on failure the
  // previous installation stays as it was.
  void activate(std::string_view version) const;
};

}  // namespace orvane
