// The old program of the relaunch test. It holds a lock the way the application holds its
// instance lock, updates itself from the feed, lets the updater install and relaunch at once,
// and exits once the updater asks it to.
//   UpdateRelaunchHelper <feed URL> <CA file> <public key> <install root> <launcher> <lock file>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "SoftwareUpdate/SoftwareUpdate.hpp"

namespace {

class RunAtOnce : public orvane::UpdaterDelegate {
 public:
  explicit RunAtOnce(asio::io_context& io) : io_(io) {}
  bool willInstallUpdateOnQuit(const orvane::UpdateItem&, std::function<void()> installNow) override {
    installNow();
    return true;
  }
  bool shouldPostponeRelaunch(const orvane::UpdateItem&, std::function<void()>) override { return false; }
  void didAbort(const orvane::UpdateError& error) override { fail(error.what()); }
  void didFinishUpdateCycle(const std::optional<orvane::UpdateError>& error) override {
    if (error) fail(error->what());
  }

  int status = 0;

 private:
  void fail(const char* why) {
    std::fprintf(stderr, "update failed: %s\n", why);
    status = 1;
    io_.stop();
  }
  asio::io_context& io_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  int lock = ::open(argv[6], O_RDWR | O_CREAT, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;

  asio::io_context io;
  RunAtOnce delegate(io);
  orvane::UpdaterOptions options;
  options.executor = io.get_executor();
  options.feedURL = argv[1];
  options.caFile = argv[2];
  options.publicKey = argv[3];
  options.currentVersion = "1.0.0";
  options.layout = orvane::InstallLayout{argv[4], argv[5], "prog"};
  options.terminate = [&io] { io.stop(); };
  orvane::StandardUpdaterController controller(true, &delegate, options);
  controller.updater().setAutomaticallyChecksForUpdates(true);
  controller.updater().setAutomaticallyDownloadsUpdates(true);
  io.run();
  // Quitting takes a while, as an application's does; the new program must wait for its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return delegate.status;
}
