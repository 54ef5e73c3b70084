#pragma once
// Tests on the real desktop: a main loop per test, input sent with xdotool as a user would,
// and a task that keeps ticking to show that the main thread is never blocked.
#include <asio/io_context.hpp>

#include <QPoint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrintAgentCore/Foundation/Tasks.hpp"

class QWidget;

namespace orvane::desktop {

// Runs `body` on a fresh io_context through runMainLoop until it ends. Fails the test (and
// cancels the body) when it has not ended after `limit`; rethrows what the body threw.
void runOnMainLoop(const std::function<Task<void>(asio::io_context&)>& body,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs a program (found on PATH) off the main thread and gives what it printed. Throws with its
// output when it fails.
Task<std::string> runTool(std::vector<std::string> args);
Task<std::string> xdotool(std::vector<std::string> args);

// Another application's process, running until this is destroyed.
class OtherProgram {
 public:
  explicit OtherProgram(const std::vector<std::string>& args);
  ~OtherProgram();
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

 private:
  int pid_ = -1;
};

// Waits until the window of `widget` is shown on the X server, then makes it the active one.
Task<void> activate(QWidget& widget);
// Presses a key combination ("Escape", "Return") in the active window.
Task<void> pressKey(const std::string& keys);
// Types `text` into the active window.
Task<void> type(const std::string& text);
// Moves the pointer over `widget` at `at` (its own coordinates; its centre by default) and
// clicks `button` (1 left, 2 middle, 3 right).
Task<void> click(QWidget& widget, int button = 1);
Task<void> click(QWidget& widget, QPoint at, int button = 1);

// Real-time sleep on the calling task's executor.
Task<void> sleep(std::chrono::milliseconds duration);
// Waits (in real time, checking every 10 ms) until `condition` holds; false after `limit`.
Task<bool> waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A task on the executor that counts a tick every `period` until the ticker is destroyed.
class Ticker {
 public:
  Ticker(asio::io_context& io, std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~Ticker();
  int ticks() const { return *count_; }

 private:
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
  TaskHandle task_;
};

}  // namespace orvane::desktop
