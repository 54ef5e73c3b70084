#include "SoftwareUpdate/InstallLayout.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "Files/Descriptor.hpp"
#include "Files/XDG.hpp"
#include "SoftwareUpdate/Internal.hpp"

namespace orvane {
namespace {

[[noreturn]] void installFailed(const std::string& why) {
  throw std::runtime_error("The update could not be installed: " + why);
}

std::string uniqueSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(random());
}

void syncFolder(const std::filesystem::path& folder) {
  files::Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Points `link` at `target` in one step: a new link beside it, renamed over it.
void swapLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  auto temp = link.parent_path() / ("." + link.filename().string() + ".new-" + uniqueSuffix());
  if (::symlink(target.c_str(), temp.c_str()) != 0)
    installFailed(temp.string() + " could not be made (" + std::strerror(errno) + ").");
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    installFailed(link.string() + " could not be replaced (" + std::strerror(error) + ").");
  }
  syncFolder(link.parent_path());
}

}  // namespace

InstallLayout InstallLayout::perUser(std::string_view bundleIdentifier, std::string_view program) {
  const std::filesystem::path base = files::home().value_or("/");
  return InstallLayout{base / ".local" / "lib" / std::string(bundleIdentifier),
                       base / ".local" / "bin" / std::string(program), std::string(program)};
}

std::string InstallLayout::installedVersion() const {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(current(), ec);
  if (ec || target.parent_path() != "versions") return {};
  return target.filename().string();
}

void InstallLayout::activate(std::string_view version) const {
  if (!update::isVersion(version)) installFailed("“" + std::string(version) + "” is not a version.");
  struct stat st {};
  auto program = programIn(versionFolder(version));
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    installFailed(program.string() + " is missing.");
  const std::string previous = installedVersion();

  swapLink(current(), std::filesystem::path("versions") / std::string(version));

  std::error_code ec;
  const auto launcherTarget = programIn(current());
  if (std::filesystem::read_symlink(launcher, ec) != launcherTarget) {
    std::filesystem::create_directories(launcher.parent_path(), ec);
    if (ec) installFailed(launcher.parent_path().string() + " could not be made (" + ec.message() + ").");
    swapLink(launcher, launcherTarget);
  }

  // Versions the running program cannot be using any more, and leftovers of broken unpacks.
  for (auto& entry : std::filesystem::directory_iterator(versions(), ec)) {
    auto name = entry.path().filename().string();
    if (name == version || name == previous) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

namespace update {

void relaunchAfterExit(const std::filesystem::path& program) {
  auto fail = [](const std::string& why) {
    throw UpdateError(UpdateError::Kind::relaunchFailed, "The new version could not be started: " + why);
  };
  if (::access(program.c_str(), X_OK) != 0) fail(program.string() + " cannot be run (" + std::strerror(errno) + ").");
  // The waiter reads this pipe until the end that stays here closes, which happens when this
  // process ends; only then does the new program start, so it never meets this one running.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(std::strerror(errno));
  // Everything the children use is ready before fork: they only make async-signal-safe calls.
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  rlimit files{};
  int highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;
  sigset_t none;
  sigemptyset(&none);

  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    fail(std::strerror(error));
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the waiter is nobody's child: no zombie for this process
    // The waiter keeps nothing of this process open (no lock, no socket), only the pipe.
    ::close(ends[1]);
    int waitFD = ends[0];
    if (waitFD != 3) {
      if (::dup2(waitFD, 3) < 0) ::_exit(127);
      waitFD = 3;
    }
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < highest; ++fd) ::close(fd);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
      ::dup2(null, 0);
      if (null > 3) ::close(null);
    }
    char byte;
    while (true) {
      ssize_t n = ::read(waitFD, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(waitFD);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // ends[1] stays open, on purpose, for the rest of this process's life.
}

}  // namespace update
}  // namespace orvane
