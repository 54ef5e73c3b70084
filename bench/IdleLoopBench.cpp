// Wake-ups and CPU time of an idle agent process: the main-thread executor with the agent's
// idle waits (a heartbeat sleeper and a long-poll stand-in), first on its own, then inside the
// Qt main loop (runMainLoop) with no dialog open, over the same interval in one run.
// Usage: IdleLoopBench [seconds] (default 10). Uses $DISPLAY when set, else Qt's offscreen platform.
#include <sys/resource.h>

#include <QApplication>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OrvanePrintAgent/MainLoop.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

struct Usage {
  long switches = 0;
  double cpuSeconds = 0;
  static Usage of(int who) {
    rusage r{};
    getrusage(who, &r);
    return {r.ru_nvcsw + r.ru_nivcsw, double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                                          double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6};
  }
};

// What an idle, paired agent keeps on its executor: a heartbeat that sleeps 30 seconds at a
// time, and a job poll waiting on its 25-second answer.
void startIdleAgentWork(asio::io_context& io, std::vector<TaskHandle>& tasks) {
  tasks.push_back(spawnTask(io.get_executor(), []() -> Task<void> {
    for (;;) co_await MonotonicClock::system().sleepFor(30s);
  }()));
  tasks.push_back(spawnTask(io.get_executor(), []() -> Task<void> {
    for (;;) {
      asio::steady_timer poll(co_await asio::this_coro::executor, 25s);
      co_await poll.async_wait(asio::use_awaitable);
    }
  }()));
}

void report(const char* name, Usage threadBefore, Usage threadAfter, Usage processBefore, Usage processAfter,
            double seconds) {
  std::printf("%-28s %10.2f %14.3f %16.3f\n", name, double(threadAfter.switches - threadBefore.switches) / seconds,
              (threadAfter.cpuSeconds - threadBefore.cpuSeconds) * 1000,
              (processAfter.cpuSeconds - processBefore.cpuSeconds) * 1000);
}

template <class Run>
void measure(const char* name, std::chrono::milliseconds interval, Run run) {
  asio::io_context io;
  std::vector<TaskHandle> tasks;
  startIdleAgentWork(io, tasks);
  // Let start-up settle before the interval begins.
  asio::steady_timer settle(io, 500ms);
  settle.async_wait([&](const asio::error_code&) { io.stop(); });
  run(io);
  io.restart();

  asio::steady_timer end(io, interval);
  end.async_wait([&](const asio::error_code&) { io.stop(); });
  const Usage thread0 = Usage::of(RUSAGE_THREAD), process0 = Usage::of(RUSAGE_SELF);
  run(io);
  const Usage thread1 = Usage::of(RUSAGE_THREAD), process1 = Usage::of(RUSAGE_SELF);
  report(name, thread0, thread1, process0, process1, std::chrono::duration<double>(interval).count());
  for (auto& t : tasks) t.cancel();
  io.restart();
  io.poll();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const auto interval = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  const char* display = std::getenv("DISPLAY");
  if (!std::getenv("QT_QPA_PLATFORM") && (!display || !*display)) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  std::printf("idle for %.1f s each; each line includes the one wake-up of the timer that ends its interval\n", seconds);
  std::printf("%-28s %10s %14s %16s\n", "", "wake-ups/s", "main CPU ms", "process CPU ms");
  measure("executor alone (io.run)", interval, [](asio::io_context& io) { io.run(); });

  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  std::string name = "Qt main loop (" + QApplication::platformName().toStdString() + ")";
  measure(name.c_str(), interval, [](asio::io_context& io) { runMainLoop(io); });
  return 0;
}
