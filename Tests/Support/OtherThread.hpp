#pragma once
// A caller off the main thread: runs a task on an io_context of its own thread while the test
// keeps driving the main io_context, and a transport that notes which thread each call ran on.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PrintAgentCore/API/HTTP.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace orvane::test {

// Runs `task` to its end on a thread of its own; the calling (main) thread runs `mainLoop`
// meanwhile, in real time, for at most `limit`.
template <class T>
T runOnAnotherThread(asio::io_context& mainLoop, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context other;
  std::optional<T> result;
  std::exception_ptr failure;
  std::atomic<bool> ended{false};
  auto keep = [](Task<T> t, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(t)); };
  asio::co_spawn(other, keep(std::move(task), result), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  std::thread thread([&] { other.run(); });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < end) {
    mainLoop.restart();
    if (mainLoop.run_one_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) other.stop();
  thread.join();
  if (!ended) throw std::runtime_error("the task on the other thread did not end in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The threads that calls of a transport ran on, in order.
class ThreadLog {
 public:
  Transport noting(Transport inner) {
    return [this, inner = std::move(inner)](HTTPRequest request) {
      {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
      }
      return inner(std::move(request));
    };
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

}  // namespace orvane::test
