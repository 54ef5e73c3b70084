/*
 * Drives a test on the thread that runs the io_context, while real input comes from xdotool
 * processes. Input helpers go through runTool, which hands the blocking work of runProgram to
 * offload, so the loop can go on handling window events meanwhile. The waits are timers on the
 * task's own executor, so they need that loop running. Failures travel as exceptions up to
 * runOnMainLoop, which rethrows them once the loop has stopped.
 */
#include "Support/Desktop/Desktop.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QWidget>
#include <QWindow>
#include <stdexcept>

#include "OrvanePrintAgent/MainLoop.hpp"
#include "Support/ChildProcess.hpp"

extern char** environ;

namespace orvane::desktop {

void runOnMainLoop(const std::function<Task<void>(asio::io_context&)>& body, std::chrono::milliseconds limit) {
  asio::io_context io;
  std::exception_ptr failure;
  bool ended = false;
  auto task = spawnTask(io.get_executor(), body(io), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
    io.stop();
  });
  asio::steady_timer overtime(io, limit);
  bool late = false;
  // With the default 30 s limit, a stuck body is cancelled at 30 s and the loop is stopped 2 s
  // later if it still has not ended.
  overtime.async_wait([&](const asio::error_code& error) {
    if (error) return;
    late = true;
    task.cancel();
    // A body that does not end even when cancelled must not hang the suite.
    auto grace = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(2));
    // The handler holds the timer: destroying it on return would cancel the wait and stop the loop
    // at once.
    grace->async_wait([&io, grace](const asio::error_code&) { io.stop(); });
  });
  runMainLoop(io);
  overtime.cancel();
  if (late) ADD_FAILURE() << "the test's task did not end within " << limit.count() << " ms";
  if (!ended) return;
  // After a timeout the cancellation is only the result of task.cancel(), and the failure is
  // already recorded; another exception still gets out.
  if (failure && !(late && isCancellation(failure))) std::rethrow_exception(failure);
}

namespace {

// Runs a program with `args` and gives its exit status and everything it printed.
std::pair<int, std::string> runProgram(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  test::SpawnOptions options;
  options.output = options.error = pipeFds[1];
  const pid_t pid = test::spawnProcess(args, options);
  // The parent's write end must go, or read would never see the end of the output.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    throw std::runtime_error("could not start " + args[0] + " (is it installed?)");
  }
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  // Wait only after draining the pipe: a child blocked on a full pipe would never exit. One killed
  // by a signal counts as 128.
  const int status = test::waitForExit(pid);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, output};
}

std::string windowId(QWidget& widget) { return std::to_string(widget.window()->winId()); }

}  // namespace

Task<std::string> xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  co_return co_await runTool(std::move(args));
}

Task<std::string> runTool(std::vector<std::string> args) {
  auto [status, output] = co_await offload([args] { return runProgram(args); });
  if (status != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error(line + "failed (" + std::to_string(status) + "): " + output);
  }
  co_return output;
}

Task<void> activate(QWidget& widget) {
  // windowHandle() is null until the native window exists, so it is tested before isExposed().
  if (!co_await waitUntil([&] { return widget.isVisible() && widget.window()->windowHandle() &&
                                       widget.window()->windowHandle()->isExposed(); })) {
    throw std::runtime_error("the window was not shown on the X server");
  }
  co_await xdotool({"windowactivate", "--sync", windowId(widget)});
  // Qt learns of the activation from an event the loop must still process.
  if (!co_await waitUntil([&] { return widget.window()->isActiveWindow(); })) {
    throw std::runtime_error("the window did not become active");
  }
}

Task<void> pressKey(const std::string& keys) { co_await xdotool({"key", "--clearmodifiers", keys}); }

Task<void> type(const std::string& text) { co_await xdotool({"type", "--delay", "5", text}); }

Task<void> click(QWidget& widget, int button) { co_await click(widget, widget.rect().center(), button); }

Task<void> click(QWidget& widget, QPoint at, int button) {
  const QPoint global = widget.mapToGlobal(at);
  // No --sync: it waits forever when the pointer is already there.
  co_await xdotool({"mousemove", std::to_string(global.x()), std::to_string(global.y()), "click",
                    std::to_string(button)});
}

Task<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The condition comes before the clock, so it is checked even with a zero limit. With 25 ms,
// checks fall at about 0, 10, 20 and 30 ms.
Task<bool> waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep(std::chrono::milliseconds(10));
  }
  co_return true;
}

OtherProgram::OtherProgram(const std::vector<std::string>& args) {
  const pid_t pid = test::spawnProcess(args);
  if (pid < 0) throw std::runtime_error("could not start " + args[0] + " (is it installed?)");
  pid_ = pid;
}

OtherProgram::~OtherProgram() {
  // kill with 0 or -1 would signal a whole group of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  test::waitForExit(pid_);
}

Ticker::Ticker(asio::io_context& io, std::chrono::milliseconds period) {
  // Count and period are parameters, not captures, because the coroutine outlives the temporary
  // lambda. The shared count also stays valid if the task outlives the ticker.
  task_ = spawnTask(io.get_executor(), [](std::shared_ptr<int> count, std::chrono::milliseconds period) -> Task<void> {
    for (;;) {
      co_await sleep(period);
      ++*count;
    }
  }(count_, period));
}

Ticker::~Ticker() { task_.cancel(); }

}  // namespace orvane::desktop
