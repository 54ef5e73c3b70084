/*
 * Passes links from one copy of the program to the one already running, over a Unix socket in a
 * folder of the user's own. handOver writes the links one per line, shuts down its sending half
 * and waits for the acknowledgement. On the other side, acceptLoop starts one serve task per
 * accepted connection, which reads to the end of the stream, acknowledges and gives the links to
 * the received callback. Both ends check that the peer runs as the same user. The listener's tasks
 * share one State without a lock, so the executor must not run them in parallel.
 */
#include "OrvanePrintAgent/LinkHandover.hpp"

#include <asio/redirect_error.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "Files/Descriptor.hpp"
#include "Files/XDG.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace orvane {

namespace {

constexpr std::string_view kAcknowledgement = "ok\n";

// A folder of this user's alone: made 0700, or tightened when it is ours; refused otherwise.
bool makePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  // A folder that exists already is no failure here; the checks below decide whether it may be
  // used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is refused even when its target
  // would pass.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

bool fillAddress(const std::filesystem::path& socket, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // Equality is refused too, to keep room for the closing zero: with Linux's 108-byte sun_path the
  // longest path that fits has 107 bytes.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// Ours, a real folder (not a link), and writable by nobody else.
bool privateFolder(const std::filesystem::path& folder) {
  struct stat st {};
  // 022 picks the write bits of group and others: 0755 passes, while 0775 leaves 020 and fails.
  // Reading by others is allowed here, unlike in makePrivateFolder.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

// The user of the process at the other end of a Unix socket; -1 when unknown.
uid_t peerUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return static_cast<uid_t>(-1);
  return credentials.uid;
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out afresh on each turn, so signals that interrupt poll cannot stretch the wait. The
    // cast cuts off fractions, so less than a millisecond left counts as time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // poll also reports errors and hang-ups this way; the caller's next send or recv then meets
    // the failure.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

namespace LinkHandover {

// Only names the folder and creates nothing; socketFolder makes it. With a runtime folder of
// /run/user/1000 and the built-in identifier the result is /run/user/1000/com.orvane.printagent.
std::filesystem::path socketFolderPath(std::string_view bundleIdentifier, const std::filesystem::path& fallback) {
  const auto runtime = files::runtimeDir();
  return runtime ? *runtime / std::string(bundleIdentifier) : fallback / "run";
}

std::optional<std::filesystem::path> socketFolder(std::string_view bundleIdentifier,
                                                  const std::filesystem::path& fallback) {
  std::filesystem::path folder = socketFolderPath(bundleIdentifier, fallback);
  if (!makePrivateFolder(folder)) return std::nullopt;
  return folder;
}

std::vector<std::string> linksOf(int argc, char** argv) {
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) links.emplace_back(argv[i]);
  return links;
}

bool handOver(const std::filesystem::path& socket, const std::vector<std::string>& links,
              std::chrono::milliseconds patience) {
  std::string message;
  for (const auto& link : links) {
    if (link.find('\n') != std::string::npos) continue;  // no URL holds a raw line break
    message += link;
    message += '\n';
  }
  if (message.empty() || message.size() > kMaxMessageBytes) return false;

  sockaddr_un address{};
  if (!fillAddress(socket, address)) return false;
  // One deadline covers connecting, sending and waiting for the answer, so time spent on retries
  // is taken from the later steps.
  const auto deadline = std::chrono::steady_clock::now() + patience;

  for (;;) {
    // Only a folder no one else can write to holds a socket of ours; a socket another user put
    // there, or one they listen on, gets nothing.
    if (!privateFolder(socket.parent_path())) {
      logAgentLine("did not hand links over: " + socket.parent_path().string() + " is not this user's alone");
      return false;
    }
    files::Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // The running copy may still be starting: its socket appears, or starts accepting, soon.
      if ((errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The next turn checks the folder again and makes a new socket, as this one is closed on
        // leaving the scope.
        continue;
      }
      return false;
    }
    if (peerUser(s.get()) != ::getuid()) {
      logAgentLine("did not hand links over: another user listens on " + socket.string());
      return false;
    }
    std::size_t sent = 0;
    while (sent < message.size()) {
      if (!waitFor(s.get(), POLLOUT, deadline)) return false;
      // One send may take only part of the message, hence the running offset. MSG_NOSIGNAL turns a
      // vanished listener into an error return, where SIGPIPE would by default end the process.
      ssize_t n = ::send(s.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(s.get(), SHUT_WR);
    // The listener answers only after the end of the stream, which the shutdown above gives it;
    // without that, both sides would wait for each other.
    std::string answer;
    char buffer[16];
    while (answer.size() < kAcknowledgement.size()) {
      if (!waitFor(s.get(), POLLIN, deadline)) return false;
      ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the exact three bytes count, so a listener that closes early, having refused the
    // message, gives false.
    return answer == kAcknowledgement;
  }
}

}  // namespace LinkHandover

// Held by shared pointer in the listener and in its tasks, so a task that resumes after the
// listener is gone can still read stopped.
struct LinkListener::State {
  State(asio::any_io_executor executor, Received received, std::chrono::milliseconds readLimit,
        std::chrono::milliseconds acceptRetry)
      : executor(executor), acceptor(executor), received(std::move(received)), readLimit(readLimit),
        acceptRetry(acceptRetry) {}
  asio::any_io_executor executor;
  asio::local::stream_protocol::acceptor acceptor;
  Received received;
  std::chrono::milliseconds readLimit;
  std::chrono::milliseconds acceptRetry;
  bool starved = false;  // the last accept ran out of resources
  bool stopped = false;
};

namespace {

using Socket = asio::local::stream_protocol::socket;

bool sameUser(Socket& socket) { return peerUser(socket.native_handle()) == ::getuid(); }

// Empty lines are dropped and a last line without a break is kept: "a\n\nb" gives "a" and "b".
std::vector<std::string> splitLines(const std::string& message) {
  std::vector<std::string> links;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    if (end > start) links.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return links;
}

Task<void> serve(std::shared_ptr<LinkListener::State> state, std::shared_ptr<Socket> socket) {
  if (!sameUser(*socket)) {
    logAgentLine("refused a link hand-over from another user");
    co_return;
  }
  // A peer that never finishes its message is cut off.
  asio::steady_timer limit(state->executor, state->readLimit);
  // An error here means the timer was cancelled, by the call below or by its destructor when serve
  // returns early. On expiry the close makes the pending read fail, which ends serve. The handler
  // shares ownership of the socket, so it is still there to close.
  limit.async_wait([socket](std::error_code error) {
    if (!error) socket->close(error);
  });

  std::string message;
  std::array<char, 4096> buffer{};
  for (;;) {
    std::error_code error;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    message.append(buffer.data(), n);
    // Checked after each piece of at most 4096 bytes, so an endless message cannot grow the buffer
    // much past the limit.
    if (message.size() > LinkHandover::kMaxMessageBytes) {
      logAgentLine("refused a link hand-over larger than " +
                   std::to_string(LinkHandover::kMaxMessageBytes) + " bytes");
      co_return;
    }
    if (error == asio::error::eof) break;
    if (error) co_return;  // cut off, or the peer went away: nothing was acknowledged
  }
  limit.cancel();
  // A connection that closes without a link hands nothing over.
  auto links = splitLines(message);
  if (links.empty()) co_return;
  std::error_code ignored;
  // A failed write is ignored: the links have arrived whole, so they are delivered even if the
  // sender has stopped waiting.
  co_await asio::async_write(*socket, asio::buffer(kAcknowledgement), asio::redirect_error(asio::use_awaitable, ignored));
  // The listener may have been destroyed while this task was suspended, and the callback must not
  // run after that.
  if (!state->stopped) state->received(std::move(links));
}

// Out of descriptors or memory: accepting again at once fails the same way, over and over.
bool outOfResources(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error_code(ENFILE, asio::system_category()) ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// Serving runs as a separate task, so a slow sender does not hold up the next connection.
Task<void> acceptLoop(std::shared_ptr<LinkListener::State> state) {
  while (!state->stopped) {
    auto socket = std::make_shared<Socket>(state->executor);
    std::error_code error;
    co_await state->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, error));
    if (state->stopped || error == asio::error::operation_aborted) co_return;
    if (outOfResources(error)) {
      // The waiting connection stays queued until a descriptor is free again.
      if (!state->starved)
        logAgentLine("cannot take link hand-overs for now: " + error.message());
      // Keeps the log to one line per shortage; the next successful accept clears it.
      state->starved = true;
      asio::steady_timer pause(state->executor, state->acceptRetry);
      // The destructor does not cut this pause short; the loop sees stopped once it ends.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    if (error) continue;
    state->starved = false;
    spawnTask(state->executor, serve(state, socket));
  }
}

}  // namespace

LinkListener::LinkListener(asio::any_io_executor executor, std::filesystem::path socket, Received received,
                           std::chrono::milliseconds readLimit, std::chrono::milliseconds acceptRetry)
    : state_(std::make_shared<State>(executor, std::move(received), readLimit, acceptRetry)), socket_(std::move(socket)) {
  // Tested before anything on disk changes: a path that is too long throws without removing a
  // file. The unlink then clears a socket left behind, since bind fails on an existing name. It
  // would also take the name from a live listener, so a path must have one listener at a time.
  sockaddr_un probe{};
  if (!fillAddress(socket_, probe)) throw std::system_error(ENAMETOOLONG, std::generic_category(), socket_.string());
  ::unlink(socket_.c_str());
  // bind creates the socket file under this mask, leaving group and others no access. The mask
  // belongs to the whole process, so it is put back at once, before any error is thrown.
  const mode_t previous = ::umask(077);
  std::error_code error;
  state_->acceptor.open(asio::local::stream_protocol(), error);
  if (!error) state_->acceptor.bind(asio::local::stream_protocol::endpoint(socket_.string()), error);
  ::umask(previous);
  if (!error) state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::system_error(error, socket_.string());
  spawnTask(executor, acceptLoop(state_));
}

LinkListener::~LinkListener() {
  // Set before the close, so that a task resuming afterwards finds it. Closing the acceptor ends
  // the pending accept with operation_aborted.
  state_->stopped = true;
  std::error_code ignored;
  state_->acceptor.close(ignored);
  ::unlink(socket_.c_str());
}

}  // namespace orvane
