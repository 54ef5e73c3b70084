#pragma once
// A small software-update framework: a standard updater controller that checks a signed feed
// over HTTPS, downloads the update archive it names, verifies it and unpacks it into the
// per-user installation (InstallLayout.hpp), then hands the install and the relaunch to its
// delegate, which runs them when it sees fit.
//
// The feed (GET on the feed address, https only, TLS verified, at most kMaxFeedBytes) is JSON:
//   {"item": "<text>", "signature": "<base64>"}
// "signature" is the Ed25519 signature of the UTF-8 bytes of "item" by the publisher's key;
// "item" is itself JSON:
//   {"version": "1.4.0",                    dotted decimal, compared part by part
//    "archive": "https://…/program.tar.xz", https only
//    "length": 1234567,                     the archive's size in bytes
//    "signature": "<base64>"}               Ed25519 signature of the archive's bytes
// Make one with `openssl pkeyutl -sign -rawin -inkey key.pem -in file`, base64 of the result.
//
// The archive is any tar or zip that libarchive reads; its root holds bin/<program>. Safety:
// - nothing from the feed is used before the feed's signature is verified with the built-in
//   public key, and nothing from the archive is unpacked before its own signature is;
// - only a version newer than the running one is downloaded (never a downgrade);
// - a download resumes where an earlier one broke off when the server allows it and starts
//   again otherwise; a partial, oversized or unverifiable archive is never unpacked;
// - unpacking takes directories, regular files and symlinks that stay inside the version
//   folder only: an absolute path, "..", a link leading out (judged by where it resolves
//   through the links unpacked before it), an entry behind a link, a hard link or a device file
//   refuses the whole archive; set-id bits are dropped; nothing is written outside
//   downloads/ and versions/ until the install swaps `current`;
// - an archive past kMaxUnpackedBytes unpacked (declared sizes and sparse holes count), past
//   kMaxUnpackedEntries entries, or with a path or link target deeper than kMaxUnpackedDepth
//   components is refused, and what it unpacked so far is removed.
// Automatic checks run at start and then every checkInterval; with automatic downloads off, only
// a check the user started downloads.
//
// Threads: the controller and the delegate live on one executor (the program's main thread);
// every delegate and user-interface call arrives there. Network and disk work runs on a thread
// of the updater's own and stops when the controller goes.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "SoftwareUpdate/InstallLayout.hpp"

namespace orvane {

// The feed's answer is read up to kMaxFeedBytes.
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
// A release of the program with its libraries is about a tenth of these.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t(512) << 20;
inline constexpr std::size_t kMaxUnpackedEntries = 10000;
inline constexpr std::size_t kMaxUnpackedDepth = 64;

// An update found in the feed and verified.
struct UpdateItem {
  std::string version;
  std::string archiveURL;
  std::uint64_t length = 0;
};

struct UpdateError : std::runtime_error {
  enum class Kind {
    feedUnreachable,          // the feed could not be fetched
    feedInvalid,              // the feed is not a document this updater reads
    feedSignatureInvalid,     // the feed is not signed with the built-in key
    downloadFailed,           // the archive could not be downloaded (whole)
    archiveSignatureInvalid,  // the archive is not the one the feed signed
    archiveInvalid,           // the archive cannot be unpacked safely or lacks the program
    installFailed,            // the installation could not be changed
    relaunchFailed,           // the new program could not be started
  };
  UpdateError(Kind kind, const std::string& description) : std::runtime_error(description), kind(kind) {}
  Kind kind;
};

// The outcome of a check the user started, for the standard user interface.
struct UserCheckResult {
  enum class Kind { upToDate, updateReady, failed };
  Kind kind;
  std::string currentVersion;
  std::optional<UpdateItem> item;     // updateReady
  std::optional<UpdateError> error;   // failed
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // An update is unpacked and will be installed when the application quits. `installNow`
  // installs it at once (and then asks about the relaunch). Answer true to run it yourself.
  virtual bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
  // The update is installed. Answer true to postpone the relaunch until `relaunch` is run.
  virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) = 0;
  // The update in hand was given up.
  virtual void didAbort(const UpdateError& error) = 0;
  // A check, with whatever followed it, ended; with the error that ended it, if any.
  virtual void didFinishUpdateCycle(const std::optional<UpdateError>& error) = 0;
};

struct UpdaterOptions {
  asio::any_io_executor executor;  // where the delegate and the user interface are called
  std::string feedURL;
  std::string publicKey;           // Ed25519, base64 of the 32 raw bytes
  std::string currentVersion;      // the running program's version
  InstallLayout layout;
  std::string caFile;              // PEM authorities to trust; empty: the system's store
  std::chrono::seconds checkInterval = std::chrono::hours(24);
  // The standard user interface: the outcome of a check the user started. May be empty.
  std::function<void(const UserCheckResult&)> showUserCheckResult;
  // Ends the application once the relaunch is arranged; the new program starts after this
  // process has exited.
  std::function<void()> terminate;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  // False while a check or download runs, and when the updater has not started.
  virtual bool canCheckForUpdates() const = 0;
};

class StandardUpdaterController {
 public:
  // `startingUpdater` starts the updater at once; `delegate` must outlive the controller.
  // Throws std::invalid_argument for a public key that is not one.
  StandardUpdaterController(bool startingUpdater, UpdaterDelegate* delegate, UpdaterOptions options);
  ~StandardUpdaterController();
  StandardUpdaterController(const StandardUpdaterController&) = delete;
  StandardUpdaterController& operator=(const StandardUpdaterController&) = delete;

  void startUpdater();
  Updater& updater();
  const Updater& updater() const;
  // A check the user started; its outcome goes to the standard user interface. Does nothing
  // when the updater cannot check now.
  void checkForUpdates();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
