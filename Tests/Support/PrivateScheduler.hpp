#pragma once
// A cupsd of the test's own (own configuration, spool and port on 127.0.0.1), which a test may
// stop, freeze and restart without disturbing the shared scheduler that other tests print
// through. Needs root and the project's test backend (rig/test installs it).
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "Support/CUPSRig.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane::test {

namespace detail {
namespace fs = std::filesystem;

inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

inline bool accepting(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// `text` with every placeholder replaced by its value.
inline std::string filled(std::string text, std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [placeholder, value] : values)
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace detail

// A cupsd with its own configuration, spool and port on 127.0.0.1; every libcups call that
// should reach it runs through onServer(), on a thread whose libcups server is set to it.
class PrivateScheduler {
 public:
  explicit PrivateScheduler(const std::string& extraConfiguration = "") {
    const char* base = std::getenv("ORVANE_TEST_TMP");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/private-cupsd.XXXXXX";
    root_ = mkdtemp(pattern.data());
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                               std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    for (const char* d : {"spool", "cache", "state", "tmp", "log", "ppd", "backend"}) std::filesystem::create_directory(root_ / d);
    std::filesystem::permissions(root_ / "backend", std::filesystem::perms::all);
    port_ = detail::freePort();
    // The configuration of rig/cups, which the runner bench's private cupsd starts from too.
    detail::writeFile(root_ / "cupsd.conf", detail::filled(readFile(cupsFixture("cupsd.conf.in")),
                                                           {{"@PORT@", std::to_string(port_)}, {"@EXTRA@", extraConfiguration}}));
    detail::writeFile(root_ / "cups-files.conf",
                      detail::filled(readFile(cupsFixture("cups-files.conf.in")), {{"@ROOT@", root_.string()}}));
  }
  ~PrivateScheduler() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void start() {
    pid_ = spawnProcess({"cupsd", "-f", "-c", (root_ / "cupsd.conf").string(), "-s", (root_ / "cups-files.conf").string()});
    ASSERT_GT(pid_, 0) << "cupsd could not be started";
    for (int i = 0; i < 400 && !detail::accepting(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(detail::accepting(port_)) << "the private cupsd did not start; see " << (root_ / "log/error_log");
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitForExit(pid_);
    pid_ = -1;
  }

  // SIGSTOP leaves cupsd hung: connections are still accepted and never answered.
  void signal(int number) const { ::kill(pid_, number); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path backendFolder() const { return root_ / "backend"; }

  // Without a PPD, a raw queue.
  void addQueue(const std::string& name, const std::string& ppd = "") {
    std::string command = "lpadmin -h " + address() + " -p " + name + " -E -v orvanetest:" +
                          backendFolder().string() + (ppd.empty() ? " -m raw" : " -P " + ppd) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  template <class F>
  auto onServer(F fn) {
    std::string server = address();
    return std::async(std::launch::async, [server, fn] {
             cupsSetServer(server.c_str());
             return fn();
           })
        .get();
  }

 private:
  std::filesystem::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvane::test
