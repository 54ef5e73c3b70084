// Links travelling from a second copy to the running one over the user's private socket.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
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
  // The steady clock keeps the limit right even if the system time is changed. Reaching the limit
  // is not reported, so callers have to check their condition afterwards.
  auto end = std::chrono::steady_clock::now() + limit;
  // The handlers run inside run_for on the calling thread, so `done` may read what they write
  // without a lock.
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(10ms);
    // Once run_for has run out of work the context counts as stopped, and later runs would return
    // at once without handling anything.
    io.restart();
  }
}

// Sends raw bytes, half-closes, and gives what the listener answered.
std::string rawExchange(const std::filesystem::path& socket, const std::string& bytes, bool finish = true) {
  // Speaks to the socket directly, so tests can send what LinkHandover refuses to send or would
  // not leave unfinished. The calls block, so while the listener lives in the same process this
  // has to run on another thread than the one driving io.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, which keeps the path terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Differs from the empty answer that the refusal tests expect, so a connection that never came
    // about cannot pass as a refusal.
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a listener that closes early into an error return; otherwise SIGPIPE
    // would end the whole test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The half-close tells the listener that the message is complete while the answer can still come
  // back. Without it the listener sees a sender that may have more to say.
  if (finish) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[64];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Empty both when the listener closes without a word and when the connection is reset.
  return answer;
}

class Handover : public ::testing::Test {
 protected:
  test::TemporaryFolder folder;
  asio::io_context io;
  // One inner vector per delivery, so two links in one hand-over look different from two
  // hand-overs of one link each.
  std::vector<std::vector<std::string>> received;
  std::filesystem::path socket() const { return folder.path() / "links"; }
  // The callback writes to the fixture from whichever thread drives io. Tests hold the listener in
  // a local variable, so it is destroyed before io and `received`.
  std::unique_ptr<LinkListener> listen(std::chrono::milliseconds readLimit = 2s) {
    return std::make_unique<LinkListener>(io.get_executor(), socket(),
                                          [this](std::vector<std::string> links) { received.push_back(std::move(links)); },
                                          readLimit);
  }
};

TEST_F(Handover, LinksArriveInOrderAndAreAcknowledged) {
  auto listener = listen();
  const std::vector<std::string> links{"orvane-print-agent://pair?code=ABCDE12345", "orvane-print-agent://pair?code=ZZZZZ99999"};
  // handOver blocks until it is answered, so it runs on a second thread while this one drives the
  // listener.
  auto sent = std::async(std::launch::async, [&] { return LinkHandover::handOver(socket(), links, 5s); });
  runUntil(io, [&] { return !received.empty(); });
  // Nothing drives io from here on, so this can be true only if the acknowledgement went out no
  // later than the run_for slice that delivered the links.
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], links);
}

TEST_F(Handover, ACopyStillStartingIsWaitedFor) {
  auto sent = std::async(std::launch::async, [&] { return LinkHandover::handOver(socket(), {"a://b"}, 5s); });
  // Long enough for the first attempts to find no socket at all, and well within the five seconds
  // of patience.
  std::this_thread::sleep_for(200ms);
  auto listener = listen();
  runUntil(io, [&] { return !received.empty(); });
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"a://b"}}));
}

TEST_F(Handover, NobodyListeningFailsOnceThePatienceIsSpent) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LinkHandover::handOver(socket(), {"a://b"}, 150ms));
  // Only the lower bound is checked: giving up at the first failed connection would return much
  // sooner, while a slow machine may take longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(Handover, ASocketLeftBehindIsReplaced) {
  // An ordinary file stands in for the leftover. Binding a Unix socket to an existing path fails,
  // so the listener has to clear the path first.
  std::ofstream(socket()) << "stale";
  auto listener = listen();
  auto sent = std::async(std::launch::async, [&] { return LinkHandover::handOver(socket(), {"a://b"}, 2s); });
  runUntil(io, [&] { return !received.empty(); });
  EXPECT_TRUE(sent.get());
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 077 picks out the permissions of group and others: 0600 gives 0, whereas 0644 would give 044.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Handover, AnOversizedMessageIsRefusedWhole) {
  test::LogCapture log;
  auto listener = listen();
  // One byte over the limit, the smallest size that has to be refused.
  const std::string huge(LinkHandover::kMaxMessageBytes + 1, 'x');
  auto answer = std::async(std::launch::async, [&] { return rawExchange(socket(), huge); });
  // No delivery is expected, so the log line is the sign that the listener has made up its mind.
  runUntil(io, [&] { return log.count("larger than") > 0; });
  EXPECT_EQ(answer.get(), "");
  EXPECT_TRUE(received.empty());
  // The sending side never tries.
  EXPECT_FALSE(LinkHandover::handOver(socket(), {huge}, 1s));
}

TEST_F(Handover, APeerThatNeverFinishesIsCutOff) {
  auto listener = listen(100ms);
  // The line is complete but the sending side stays open. A newline alone must therefore not be
  // enough for a delivery; the end of the stream is needed too.
  auto answer = std::async(std::launch::async, [&] { return rawExchange(socket(), "a://b\n", false); });
  runUntil(io, [&] { return answer.wait_for(0s) == std::future_status::ready; }, 3s);
  // Asserted before get(), which would otherwise block for as long as the listener kept the
  // connection open.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "");
  EXPECT_TRUE(received.empty());
}

// Run in a child process whose descriptors run out: the listener must wait, not spin, and take
// the hand-over queued meanwhile once a descriptor is free; a connection without data is dropped.
TEST(HandoverLimits, OutOfDescriptorsTheListenerWaitsThenTakesTheLink) {
  test::TemporaryFolder folder;
  const auto socket = folder.path() / "links";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forked before this test starts its threads, because only the forking thread goes on in the
  // child. The child leaves through _exit, so the objects it shares with the parent are not torn
  // down twice.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    asio::io_context io;
    std::vector<std::vector<std::string>> got;
    // Created before the limit drops, while there are still descriptors for its own socket.
    LinkListener listener(io.get_executor(), socket, [&](std::vector<std::string> links) { got.push_back(links); }, 2s,
                          20ms);
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    // Opens until open fails, which leaves no descriptor free for accepting a connection.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    (void)!::write(ready[1], "r", 1);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    // The parent's connections arrive during this time and stay in the socket's queue, since the
    // kernel completes a connect before anyone accepts it.
    io.run_for(600ms);
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // User and system time together: a busy loop would burn close to the whole 600 ms, a waiting
    // listener next to nothing, and 200 ms lies clearly between.
    const bool spun = cpu(after) - cpu(before) > 200ms;
    for (int fd : held) ::close(fd);
    io.restart();
    runUntil(io, [&] { return !got.empty(); });
    io.restart();
    io.run_for(100ms);  // a second delivery would come now
    // Compares the whole list, so a second delivery or one made from the empty connection fails
    // just as a missing link does.
    const bool right = got == std::vector<std::vector<std::string>>{{"a://b"}};
    ::_exit((spun ? 1 : 0) | (right ? 0 : 2));
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own writing end, so if the child dies early this read returns 0 and
  // the assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not get ready";
  ::close(ready[0]);
  auto empty = std::async(std::launch::async, [&] { return rawExchange(socket, ""); });
  // Gives the empty connection time to queue ahead of the real one, so the listener has to get
  // past it to reach the link.
  std::this_thread::sleep_for(50ms);
  auto sent = std::async(std::launch::async, [&] { return LinkHandover::handOver(socket, {"a://b"}, 5s); });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's exit code is made of two bits: 1 for spinning, 2 for a wrong delivery, so 3 means
  // both.
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the listener spun while out of descriptors";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the link did not arrive once, or an empty hand-over arrived";
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(empty.get(), "") << "an empty hand-over is not acknowledged";
}

TEST_F(Handover, AConnectionWithoutALinkHandsNothingOver) {
  auto listener = listen();
  // No bytes at all, and two blank lines: neither contains a link, and neither may be
  // acknowledged.
  for (const char* bytes : {"", "\n\n"}) {
    auto answer = std::async(std::launch::async, [&] { return rawExchange(socket(), bytes); });
    runUntil(io, [&] { return answer.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(answer.get(), "");
  }
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(LinkHandover::handOver(socket(), {}, 1s)) << "nothing to send";
}

// A socket another user planted in a folder of ours receives nothing, whether the folder is
// still open to others or has been closed since.
TEST(HandoverPeer, APlantedListenerGetsNothing) {
  ASSERT_EQ(::geteuid(), 0u) << "this test switches a child process to another user: run it as root (rig/test does)";
  // A writable array, because mkdtemp replaces the X characters in place.
  char made[] = "/tmp/orvane-planted.XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::filesystem::path folder(made);
  const auto socket = folder / "links";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ::chmod(made, 0777);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::umask(0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // A failure here or above exits before the ready byte is written, so the parent's read returns
    // 0 and its assertion fails.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 8) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    // Acknowledges whatever it is sent, as the impostor did; exits 1 once it got a byte.
    for (int round = 0; round < 2; ++round) {
      // Two rounds of 1.5 seconds each keep the listener up through both attempts of the parent,
      // which have one second of patience apiece.
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 1500) <= 0) continue;
      int c = ::accept(s, nullptr, nullptr);
      char buffer[256];
      // A peer that connects and leaves without sending gives 0 here and does not count, so
      // looking at who listens is allowed while sending a byte is not.
      if (::recv(c, buffer, sizeof buffer, 0) > 0) {
        (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
        ::_exit(1);
      }
      ::close(c);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not come up";
  ::close(ready[0]);
  {
    test::LogCapture log;
    EXPECT_FALSE(LinkHandover::handOver(socket, {"orvane-print-agent://pair?code=ABCDE12345"}, 1s));
    // The folder is still at mode 0777, and that alone is the reason to refuse.
    EXPECT_EQ(log.count("is not this user's alone"), 1u);
  }
  ::chmod(made, 0700);
  {
    test::LogCapture log;
    EXPECT_FALSE(LinkHandover::handOver(socket, {"orvane-print-agent://pair?code=ABCDE12345"}, 1s));
    // The folder is private again but the planted socket is still in it, so now the refusal has to
    // come from who is listening. A new capture keeps the two counts apart.
    EXPECT_EQ(log.count("another user listens on"), 1u);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the planted socket received the link";
  std::filesystem::remove_all(folder);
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
    // The listener makes its socket accessible to its owner only, so the mode is widened right
    // afterwards to let the other user connect at all.
    LinkListener listener(io.get_executor(), folder / "links", [&](std::vector<std::string>) { received = true; });
    ::chmod((folder / "links").c_str(), 0777);
    test::LogCapture log;
    pid_t child = ::fork();
    if (child == 0) {
      // "connect failed" is not empty and gives exit code 1, so a child that never reached the
      // listener is not taken for one that was refused.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(rawExchange(folder / "links", "a://b\n") == "" ? 0 : 1);
    }
    // The callback must not fire, so the wait is for the logged refusal.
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

  // The second argument is the fallback location; an unlikely path there makes it plain that the
  // result came from XDG_RUNTIME_DIR.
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

  // Giving a folder away takes root, so other users skip this part. The expected result is no
  // folder at all, although a fallback path was passed.
  if (::geteuid() == 0) {  // someone else's folder is never used
    ASSERT_EQ(::chown(folder->c_str(), 65534, 65534), 0);
    EXPECT_FALSE(LinkHandover::socketFolder("com.orvane.printagent", "/nonexistent"));
  }

  environment.unset("XDG_RUNTIME_DIR");
  // Without a runtime folder the result is `run` below the second argument, and the identifier is
  // not part of the path.
  auto fallback = LinkHandover::socketFolder("com.orvane.printagent", runtime.path() / "support");
  EXPECT_EQ(fallback, std::optional(runtime.path() / "support" / "run"));
}

}  // namespace
}  // namespace orvane
