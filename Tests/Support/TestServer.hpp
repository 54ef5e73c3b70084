#pragma once
// A real HTTP server on 127.0.0.1 standing in for the store server.
#include <httplib.h>

#include <string>
#include <thread>

namespace orvane::test {

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds to a free port and serves on a thread of its own. Register handlers first.
  void start();
  void stop();
  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvane::test
