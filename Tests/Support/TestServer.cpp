#include "Support/TestServer.hpp"

#include <stdexcept>

namespace orvane::test {

TestServer::TestServer() {
  server_.set_tcp_nodelay(true);  // answers go out at once, not after a delayed ACK
  // A kept-alive connection holds a worker: enough of them for a burst of requests at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

}  // namespace orvane::test
