// Links travelling from a second copy to the running one over the user's private socket.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "OrvanePrintAgent/LinkHandover.hpp"
#include "Support/Environment.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Runs the listener's io_context until `done` or a real-time limit.
template <class Done>
void runUntil(asio::io_context& io, Done done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(10ms);
    io.restart();
  }
}

// Sends raw bytes, half-closes, and gives what the listener answered.
std::string rawExchange(const std::filesystem::path& socket, const std::string& bytes, bool finish = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (finish) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[64];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class Handover : public ::testing::Test {
 protected:
  test::TemporaryFolder folder;
  asio::io_context io;
  std::vector<std::vector<std::string>> received;
  std::filesystem::path socket() const { return folder.path() / "links"; }
  std::unique_ptr<LinkListener> listen(std::chrono::milliseconds readLimit = 2s) {
    return std::make_unique<LinkListener>(io.get_executor(), socket(),
                                          [this](std::vector<std::string> links) { received.push_back(std::move(links)); },
                                          readLimit);
  }
};

TEST_F(Handover, LinksArriveInOrderAndAreAcknowledged) {
  auto listener = listen();
  const std::vector<std::string> links{"orvane-print-agent://pair?code=ABCDE12345", "orvane-print-agent://pair?code=ZZZZZ99999"};
  auto sent = std::async(std::launch::async, [&] { return LinkHandover::handOver(socket(), links, 5s); });
  runUntil(io, [&] { return !received.empty(); });
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], links);
}

TEST_F(Handover, ACopyStillStartingIsWaitedFor) {
  auto sent = std::async(std::launch::async, [&] { return LinkHandover::handOver(socket(), {"a://b"}, 5s); });
  std::this_thread::sleep_for(200ms);
  auto listener = listen();
  runUntil(io, [&] { return !received.empty(); });
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"a://b"}}));
}

TEST_F(Handover, NobodyListeningFailsOnceThePatienceIsSpent) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LinkHandover::handOver(socket(), {"a://b"}, 150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(Handover, ASocketLeftBehindIsReplaced) {
  std::ofstream(socket()) << "stale";
  auto listener = listen();
  auto sent = std::async(std::launch::async, [&] { return LinkHandover::handOver(socket(), {"a://b"}, 2s); });
  runUntil(io, [&] { return !received.empty(); });
  EXPECT_TRUE(sent.get());
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Handover, AnOversizedMessageIsRefusedWhole) {
  test::LogCapture log;
  auto listener = listen();
  const std::string huge(LinkHandover::kMaxMessageBytes + 1, 'x');
  auto answer = std::async(std::launch::async, [&] { return rawExchange(socket(), huge); });
  runUntil(io, [&] { return log.count("larger than") > 0; });
  EXPECT_EQ(answer.get(), "");
  EXPECT_TRUE(received.empty());
  // The sending side never tries.
  EXPECT_FALSE(LinkHandover::handOver(socket(), {huge}, 1s));
}

TEST_F(Handover, APeerThatNeverFinishesIsCutOff) {
  auto listener = listen(100ms);
  auto answer = std::async(std::launch::async, [&] { return rawExchange(socket(), "a://b\n", false); });
  runUntil(io, [&] { return answer.wait_for(0s) == std::future_status::ready; }, 3s);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "");
  EXPECT_TRUE(received.empty());
}

TEST(HandoverPeer, AnotherUserIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "this test switches a child process to another user: run it as root (rig/test does)";
  // A folder the other user can reach (the run's temporary folder is private), so that only the
  // peer check stands in the way.
  char made[] = "/tmp/orvane-peer.XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::filesystem::path folder(made);
  ::chmod(made, 0755);
  asio::io_context io;
  bool received = false;
  {
    LinkListener listener(io.get_executor(), folder / "links", [&](std::vector<std::string>) { received = true; });
    ::chmod((folder / "links").c_str(), 0777);
    test::LogCapture log;
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(rawExchange(folder / "links", "a://b\n") == "" ? 0 : 1);
    }
    runUntil(io, [&] { return log.count("another user") > 0; });
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's hand-over was answered";
    EXPECT_EQ(log.count("refused a link hand-over from another user"), 1u);
  }
  EXPECT_FALSE(received);
  std::filesystem::remove_all(folder);
}

TEST(HandoverFolder, PrivateToThisUser) {
  test::TemporaryFolder runtime;
  test::ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path().c_str());

  auto folder = LinkHandover::socketFolder("com.orvane.printagent", "/nonexistent");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, runtime.path() / "com.orvane.printagent");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(folder->c_str(), 0777);  // ours but open: tightened
  ASSERT_TRUE(LinkHandover::socketFolder("com.orvane.printagent", "/nonexistent"));
  ::stat(folder->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (::geteuid() == 0) {  // someone else's folder is never used
    ASSERT_EQ(::chown(folder->c_str(), 65534, 65534), 0);
    EXPECT_FALSE(LinkHandover::socketFolder("com.orvane.printagent", "/nonexistent"));
  }

  environment.unset("XDG_RUNTIME_DIR");
  auto fallback = LinkHandover::socketFolder("com.orvane.printagent", runtime.path() / "support");
  EXPECT_EQ(fallback, std::optional(runtime.path() / "support" / "run"));
}

}  // namespace
}  // namespace orvane
