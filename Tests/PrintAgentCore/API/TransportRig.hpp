#pragma once
// Helpers for the transport tests: running a call on a real io_context, a raw TCP server that
// records the request bytes as they arrive, and a request held until the test lets it go. The
// throw-away certificate authority is the shared test server's (Support/TestServer.hpp).
#include <asio/io_context.hpp>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "PrintAgentCore/API/HTTP.hpp"

namespace orvane::test {

struct CallResult {
  std::optional<HTTPAnswer> answer;
  std::exception_ptr error;
};

// Runs one transport call to its end on a fresh io_context driven by this thread.
CallResult call(const Transport& transport, HTTPRequest request);

HTTPRequest makeRequest(std::string method, std::string url, Headers headers = {},
                        std::optional<std::string> body = std::nullopt, double timeout = 10);

// Accepts connections on 127.0.0.1, reads one request head (and a body by Content-Length) from
// each, keeps the raw bytes and writes `reply`, then closes.
class RawServer {
 public:
  explicit RawServer(std::string reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;

 private:
  void serve();
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A gate that server handlers wait at until the test lets them through.
class Hold {
 public:
  // Waits until released; counts the waiters so a test can tell when its request arrived.
  void wait();
  void release();
  bool waitForArrivals(int count, std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int arrived_ = 0;
};

// A port that nothing listens on.
int closedPort();

}  // namespace orvane::test
