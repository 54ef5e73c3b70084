/*
 * Looks for, fetches and installs newer versions of the program. checkNow starts a worker thread
 * on which runCycle reads the signed feed, downloads, verifies and unpacks; the outcome is posted
 * back to the executor, where finish tells the delegate and times the next check. Activating the
 * unpacked version is a later step, wrapped in a block that the delegate calls or shutDown runs.
 * Callbacks hold weak pointers to Impl and do nothing once it is gone. The state fields have no
 * lock, and the worker never touches them.
 */
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>

#include <iomanip>
#include <sstream>
#include <thread>
#include <variant>

#include "SoftwareUpdate/Internal.hpp"
#include "SoftwareUpdate/SoftwareUpdate.hpp"

namespace orvane {

using namespace update;

// Has to be owned by a shared_ptr before start or checkNow runs; otherwise weak_from_this is empty
// and the callbacks do nothing.
class StandardUpdaterController::Impl final : public Updater, public std::enable_shared_from_this<Impl> {
 public:
  Impl(UpdaterDelegate* delegate, UpdaterOptions options) : delegate_(delegate), options_(std::move(options)),
        timer_(options_.executor) {
    auto key = base64Decode(options_.publicKey);
    if (!key || key->size() != 32) throw std::invalid_argument("the update key is not an Ed25519 public key in base64");
    publicKey_ = std::move(*key);
  }

  ~Impl() override { stopWorker(); }

  // A second call has no effect. While automatic checks are off, the default, this sets the flag
  // without arming the timer.
  void start() {
    if (started_) return;
    started_ = true;
    scheduleCheck(std::chrono::seconds(0));
  }

  // Stops the worker and, when the delegate left the install to the updater, installs now.
  void shutDown() {
    stopWorker();
    timer_.cancel();
    if (auto install = std::move(installOnQuit_)) install();
  }

  void setAutomaticallyChecksForUpdates(bool on) override {
    automaticChecks_ = on;
    // Before start or during a cycle this arms nothing, since scheduleCheck returns early; start
    // or finish arms the timer later.
    if (on)
      scheduleCheck(std::chrono::seconds(0));
    else
      timer_.cancel();
  }
  bool automaticallyChecksForUpdates() const override { return automaticChecks_; }
  void setAutomaticallyDownloadsUpdates(bool on) override { automaticDownloads_ = on; }
  bool automaticallyDownloadsUpdates() const override { return automaticDownloads_; }
  bool canCheckForUpdates() const override { return started_ && !inCycle_; }

  void checkNow(bool byUser) {
    if (!canCheckForUpdates()) return;
    inCycle_ = true;
    timer_.cancel();
    // The previous worker has delivered its outcome, but its thread is still joinable, and
    // assigning to a joinable std::thread ends the process. The new flag comes afterwards because
    // stopWorker sets the old one to true.
    stopWorker();
    stop_ = std::make_shared<std::atomic<bool>>(false);
    const bool download = byUser || automaticDownloads_;
    // The cycle counts as work of the executor until its outcome is delivered there.
    auto working = asio::prefer(options_.executor, asio::execution::outstanding_work.tracked);
    worker_ = std::thread([self = weak_from_this(), stop = stop_, options = options_, key = publicKey_, byUser, download,
                           working = std::move(working)]() mutable {
      Outcome outcome = runCycle(options, key, *stop, download);
      asio::post(working, [self, outcome = std::move(outcome), byUser]() mutable {
        if (auto impl = self.lock()) impl->finish(std::move(outcome), byUser);
      });
    });
  }

 private:
  struct UpToDate {};
  struct Ready {
    UpdateItem item;
  };
  struct Found {};  // newer, not downloaded
  struct Outcome {
    std::variant<UpToDate, Ready, Found, UpdateError> value;
  };

  // Feed errors are kept from didAbort, but still reach didFinishUpdateCycle and the result of a
  // user's check.
  static bool abortsUpdate(UpdateError::Kind kind) {
    return kind != UpdateError::Kind::feedUnreachable && kind != UpdateError::Kind::feedInvalid &&
           kind != UpdateError::Kind::feedSignatureInvalid;
  }

  // Bytes 0x0a 0xff begin the tag as 0aff, 16 digits at most. Without the cast to int each byte
  // would print as a character, and the width is set again each time because a stream resets it
  // after use.
  static std::string tagOf(const std::vector<std::uint8_t>& signature) {
    std::ostringstream s;
    for (std::size_t i = 0; i < 8 && i < signature.size(); ++i) s << std::hex << std::setw(2) << std::setfill('0') << int(signature[i]);
    return s.str();
  }

  // Check, download, verify, unpack. Runs on the worker thread.
  static Outcome runCycle(const UpdaterOptions& options, const std::vector<std::uint8_t>& key,
                          const std::atomic<bool>& stop, bool download) {
    // An exception that escaped the thread would end the process, so failures become an Outcome.
    try {
      if (options.feedURL.rfind("https://", 0) != 0)
        throw UpdateError(UpdateError::Kind::feedInvalid, "The update feed cannot be read: its address is not https.");
      Fetcher fetcher{options.caFile, &stop};
      SignedItem feed = readFeed(fetcher.get(options.feedURL, kMaxFeedBytes), key);
      auto order = compareVersions(feed.item.version, options.currentVersion);
      // Versions that cannot be compared count as up to date.
      if (!order || *order <= 0) return {UpToDate{}};
      if (!download) return {Found{}};

      const InstallLayout& layout = options.layout;
      std::error_code ec;
      const auto folder = layout.versionFolder(feed.item.version);
      // Unpacked by an earlier cycle (a version folder only ever appears whole, by rename) and
      // waiting for its install or relaunch: nothing to fetch again.
      if (std::filesystem::is_regular_file(layout.programIn(folder), ec)) return {Ready{feed.item}};

      std::filesystem::create_directories(layout.downloads(), ec);
      std::filesystem::create_directories(layout.versions(), ec);
      if (ec)
        throw UpdateError(UpdateError::Kind::downloadFailed,
                          "The update could not be downloaded: " + layout.root.string() + " could not be made (" + ec.message() + ").");
      // The signature tag ties a partial file to one archive: the same version published again
      // with another signature gets another name, so the old part is not continued.
      const auto archive = layout.downloads() / (feed.item.version + "-" + tagOf(feed.archiveSignature) + ".part");
      // Partial downloads of other archives are of no further use.
      for (auto& entry : std::filesystem::directory_iterator(layout.downloads(), ec))
        if (entry.path() != archive) std::filesystem::remove_all(entry.path(), ec);

      fetcher.download(feed.item.archiveURL, archive, feed.item.length);
      try {
        verifyArchive(archive, key, feed.archiveSignature);
      } catch (...) {
        std::filesystem::remove(archive, ec);  // complete and wrong: never resume it
        throw;
      }
      // Staging is a sibling of the final folder, so the rename below stays within one directory.
      // A leftover of an interrupted cycle has the same name and is cleared first.
      const auto staging = layout.versions() / (".unpacking-" + feed.item.version + "-" + tagOf(feed.archiveSignature));
      std::filesystem::remove_all(staging, ec);
      unpack(archive, staging, layout);
      std::filesystem::remove(archive, ec);
      // A version folder that still exists here lacks its program file, or the cycle would have
      // ended above. It is moved aside because a directory cannot be renamed onto one that is not
      // empty.
      const auto old = layout.versions() / (".replaced-" + feed.item.version);
      std::filesystem::remove_all(old, ec);
      if (std::filesystem::exists(folder, ec)) std::filesystem::rename(folder, old, ec);
      std::filesystem::rename(staging, folder, ec);
      // A separate code for the clean-up, so that ec keeps the result of the rename into place.
      std::error_code ignored;
      std::filesystem::remove_all(old, ignored);
      if (ec) {
        std::filesystem::remove_all(staging, ignored);
        throw UpdateError(UpdateError::Kind::archiveInvalid,
                          "The update archive was not installed: " + folder.string() + " could not be made (" + ec.message() + ").");
      }
      return {Ready{feed.item}};
    } catch (const UpdateError& e) {
      return {e};
    } catch (const std::exception& e) {
      return {UpdateError(UpdateError::Kind::downloadFailed, std::string("The update could not be downloaded: ") + e.what())};
    }
  }

  // Clearing inCycle_ first lets a callback start another check at once; the scheduleCheck at the
  // end then returns early and leaves the timer to that cycle.
  void finish(Outcome outcome, bool byUser) {
    inCycle_ = false;
    auto show = [&](UserCheckResult result) {
      if (byUser && options_.showUserCheckResult) options_.showUserCheckResult(result);
    };
    std::optional<UpdateError> error;
    if (auto* e = std::get_if<UpdateError>(&outcome.value)) {
      error = *e;
      show({UserCheckResult::Kind::failed, options_.currentVersion, std::nullopt, *e});
      if (abortsUpdate(e->kind)) delegate_->didAbort(*e);
    } else if (auto* ready = std::get_if<Ready>(&outcome.value)) {
      show({UserCheckResult::Kind::updateReady, options_.currentVersion, ready->item, std::nullopt});
      auto install = installBlock(ready->item);
      // An older block is dropped first, so one version at most waits for shutDown. When the
      // delegate returns true, calling the block is up to the delegate.
      installOnQuit_ = nullptr;
      if (!delegate_->willInstallUpdateOnQuit(ready->item, install)) installOnQuit_ = install;
    } else {
      // Found also lands here, but a user's check always downloads, so show does nothing for it.
      show({UserCheckResult::Kind::upToDate, options_.currentVersion, std::nullopt, std::nullopt});
    }
    delegate_->didFinishUpdateCycle(error);
    if (automaticChecks_) scheduleCheck(options_.checkInterval);
  }

  // Copies of the block share one done flag, so the version is activated at most once whoever
  // holds a copy. The flag is set before activate, so a failed attempt is not repeated.
  std::function<void()> installBlock(const UpdateItem& item) {
    return [self = weak_from_this(), item, done = std::make_shared<bool>(false)] {
      auto impl = self.lock();
      if (!impl || *done) return;
      *done = true;
      try {
        impl->options_.layout.activate(item.version);
      } catch (const std::exception& e) {
        impl->delegate_->didAbort(UpdateError(UpdateError::Kind::installFailed, e.what()));
        return;
      }
      // Asked after the block has returned, so a delegate never sees its own call come back in.
      asio::post(impl->options_.executor, [self, item] {
        auto impl = self.lock();
        if (!impl) return;
        auto relaunch = impl->relaunchBlock();
        if (!impl->delegate_->shouldPostponeRelaunch(item, relaunch)) relaunch();
      });
    };
  }

  // A delegate that postpones may call this later or more than once, hence its own done flag.
  // terminate is reached only when relaunchAfterExit has not thrown, so a failure leaves the
  // program running.
  std::function<void()> relaunchBlock() {
    return [self = weak_from_this(), done = std::make_shared<bool>(false)] {
      auto impl = self.lock();
      if (!impl || *done) return;
      *done = true;
      try {
        relaunchAfterExit(impl->options_.layout.launcher);
      } catch (const UpdateError& e) {
        impl->delegate_->didAbort(e);
        return;
      }
      if (impl->options_.terminate) impl->options_.terminate();
    };
  }

  void scheduleCheck(std::chrono::seconds after) {
    if (!started_ || !automaticChecks_ || inCycle_) return;
    // A new expiry cancels the pending wait, whose handler gets an error and returns.
    timer_.expires_after(after);
    timer_.async_wait([self = weak_from_this()](const std::error_code& ec) {
      if (ec) return;
      if (auto impl = self.lock()) impl->checkNow(false);
    });
  }

  // Blocks until the worker returns. The flag is handed only to the Fetcher, so an unpack that has
  // begun is waited out.
  void stopWorker() {
    if (stop_) stop_->store(true);
    if (worker_.joinable()) worker_.join();
  }

  UpdaterDelegate* delegate_;
  UpdaterOptions options_;
  std::vector<std::uint8_t> publicKey_;
  // Declared after options_, whose executor it is built from, as members are initialised in
  // declaration order.
  asio::steady_timer timer_;
  bool started_ = false;
  bool automaticChecks_ = false;
  bool automaticDownloads_ = false;
  bool inCycle_ = false;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread worker_;
  std::function<void()> installOnQuit_;
};

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, UpdaterDelegate* delegate,
                                                     UpdaterOptions options)
    : impl_(std::make_shared<Impl>(delegate, std::move(options))) {
  if (startingUpdater) impl_->start();
}

// The install has to run while impl_ still holds its reference: inside ~Impl the block could no
// longer lock its weak pointer and would skip the install.
StandardUpdaterController::~StandardUpdaterController() { impl_->shutDown(); }

void StandardUpdaterController::startUpdater() { impl_->start(); }
Updater& StandardUpdaterController::updater() { return *impl_; }
const Updater& StandardUpdaterController::updater() const { return *impl_; }
void StandardUpdaterController::checkForUpdates() { impl_->checkNow(true); }

}  // namespace orvane
