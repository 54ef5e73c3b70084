/*
 * Carries out the transport helpers with plain sockets and threads. A call is driven on the
 * caller's thread until its coroutine ends, while the raw server handles one connection at a time
 * on a thread of its own. The recorded requests and the gate's counters are shared between threads
 * and guarded by mutexes. The server listens before its thread starts, and the thread has ended
 * before the listener is closed.
 */
#include "TransportRig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvane::test {

CallResult call(const Transport& transport, HTTPRequest request) {
  asio::io_context io;
  CallResult result;
  // The captured references stay valid because run() below returns only once the coroutine has
  // finished and no work is left. On an error the answer stays empty, so exactly one of the two
  // fields is set.
  asio::co_spawn(io, transport(std::move(request)), [&](std::exception_ptr e, HTTPAnswer answer) {
    result.error = e;
    if (!e) result.answer = std::move(answer);
  });
  io.run();
  return result;
}

HTTPRequest makeRequest(std::string method, std::string url, Headers headers, std::optional<std::string> body,
                        double timeout) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

namespace {

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
  // Once this returns the kernel queues connections, so a client may connect before the thread
  // reaches accept. The thread starts in the body because mutex_ and requests_ are declared after
  // thread_ and don't exist yet in the initialiser list.
  listener_ = listenOnLoopback(port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown above makes a waiting accept fail, which ends serve(). Closing only after the
  // join keeps the descriptor number from being reused while the thread still holds it.
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string data;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // Searches all data so far, so an end of head that is split between two reads is still
      // found.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::size_t length = 0;
        auto head = data.substr(0, headEnd);
        // Starts after the first line break and so skips the request line. The last header has no
        // line break left in head, and substr then takes the rest.
        for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
          at += 2;
          static const std::string name = "content-length:";
          std::string line = head.substr(at, head.find("\r\n", at) - at);
          std::string lower;
          for (char c : line) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
          if (lower.rfind(name, 0) == 0) length = std::stoul(line.substr(name.size()));
        }
        // A head of 100 bytes with a content length of 5 gives 100 + 4 + 5 = 109 bytes; without
        // that header reading ends at the blank line.
        want = headEnd + 4 + length;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so a test that has its answer also finds its request.
      requests_.push_back(data);
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      ssize_t n = ::write(fd, reply_.data() + sent, reply_.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

void Hold::wait() {
  std::unique_lock lock(mutex_);
  // Counted before waiting, so waitForArrivals sees a request that is still held. Both sides share
  // one condition variable, hence notify_all.
  ++arrived_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

void Hold::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  cv_.notify_all();
}

bool Hold::waitForArrivals(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count never goes down, so it covers all arrivals since construction; false means the limit
  // passed first.
  return cv_.wait_for(lock, limit, [&] { return arrived_ >= count; });
}

int closedPort() {
  int port = 0;
  int fd = listenOnLoopback(port);
  ::close(fd);
  return port;
}

}  // namespace orvane::test
