#include "PrintAgentCore/CUPS/UnansweredSubmissions.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::UnansweredSubmissions {
namespace {

// Left to the end of the process: a kept connection's thread may still use them during exit.
struct Kept {
  std::mutex mutex;
  std::multiset<std::string> titles;
};
Kept& kept() {
  static auto* state = new Kept;
  return *state;
}

// True once what came in goes beyond interim answers ("HTTP/1.1 100 Continue" and its blank
// line), which cupsd sends before it reads the document: it has then dealt with the request.
bool answerBegun(std::string_view bytes) {
  constexpr std::string_view statusStart = "HTTP/";
  while (!bytes.empty()) {
    const std::size_t lineEnd = bytes.find("\r\n");
    if (lineEnd == std::string_view::npos) {
      const std::size_t n = std::min(bytes.size(), statusStart.size());
      return bytes.substr(0, n) != statusStart.substr(0, n);
    }
    const std::string_view line = bytes.substr(0, lineEnd);
    const std::size_t space = line.find(' ');
    const bool interim = line.substr(0, statusStart.size()) == statusStart && space != std::string_view::npos &&
                         space + 1 < line.size() && line[space + 1] == '1';
    if (!interim) return true;
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return false;
    bytes.remove_prefix(headEnd + 4);
  }
  return false;
}

// Probes an idle peer after a minute and gives it up a minute later: a host that went away can
// no longer create the job. Fails quietly on a local socket, whose peer's end closes it.
void keepAlive(int fd) {
  int on = 1, idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void waitForAnswer(http_t* http) {
  const int fd = httpGetFd(http);
  if (fd < 0) return;
  keepAlive(fd);
  // Bytes of an encrypted connection cannot be read as an answer here: only its end tells that
  // cupsd is done with the request (it closes an idle connection after its keep-alive time).
  const bool encrypted = httpIsEncrypted(http) != 0;
  std::string seen;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    if (encrypted) continue;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (answerBegun(seen)) return;
  }
}

}  // namespace

void keep(HTTPPointer connection, std::string title) {
  Kept& state = kept();
  std::lock_guard lock(state.mutex);
  // Known before the thread can end it; withdrawn when no thread could be started.
  auto entry = state.titles.insert(title);
  try {
    std::thread([&state, connection = std::move(connection), title = std::move(title)]() mutable {
      waitForAnswer(connection.get());
      connection.reset();
      std::lock_guard lock(state.mutex);
      state.titles.erase(state.titles.find(title));
    }).detach();
  } catch (...) {
    state.titles.erase(entry);
    throw;
  }
}

bool hasTitleContaining(std::string_view text) {
  Kept& state = kept();
  std::lock_guard lock(state.mutex);
  for (const std::string& title : state.titles)
    if (title.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace orvane::UnansweredSubmissions
