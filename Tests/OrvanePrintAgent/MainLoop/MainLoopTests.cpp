#include "OrvanePrintAgent/MainLoop.hpp"

#include "PrintAgentCore/Foundation/Tasks.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

// Stops `io` from another thread after `limit`, so that a loop that fails to wake ends the test
// instead of hanging it.
class Watchdog {
 public:
  Watchdog(asio::io_context& io, std::chrono::milliseconds limit)
      : thread_([this, &io, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            fired_ = true;
            io.stop();
          }
        }) {}
  ~Watchdog() { finish(); }
  // True when the loop had to be stopped by the watchdog.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The loop must look at GLib again after every task handler: a Qt timer started by a task is
// unknown to the wait that was armed before the task ran.
TEST(MainLoop, QtTimerStartedByATaskFiresOnTime) {
  asio::io_context io;
  Clock::time_point started, fired;
  asio::post(io, [&] {
    started = Clock::now();
    QTimer::singleShot(30ms, [&] {
      fired = Clock::now();
      io.stop();
    });
  });
  Watchdog watchdog(io, 5s);
  runMainLoop(io);
  ASSERT_FALSE(watchdog.finish()) << "the Qt timer never fired";
  EXPECT_GE(fired - started, 29ms);
  EXPECT_LT(fired - started, 2s);
}

// A task that keeps the executor busy, yielding between steps, must not starve Qt's events.
TEST(MainLoop, ABusyTaskThatYieldsLeavesRoomForQt) {
  asio::io_context io;
  bool qtServed = false;
  long steps = 0;
  long stepsWhenServed = 0;
  TaskHandle busy;
  // The task asks Qt for a turn once it is well under way, then keeps the executor busy: only a
  // loop that gives GLib its turn between ready handlers ever serves that timer.
  busy = spawnTask(io.get_executor(), [](long& n, bool& served, long& whenServed, TaskHandle& self,
                                         asio::io_context& io) -> Task<void> {
    for (;;) {
      if (++n == 1000) {
        QTimer::singleShot(0, [&] {
          served = true;
          whenServed = n;
          self.cancel();
          io.stop();
        });
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }(steps, qtServed, stepsWhenServed, busy, io));
  Watchdog watchdog(io, 3s);
  runMainLoop(io);
  EXPECT_FALSE(watchdog.finish()) << "Qt's timer never fired while the task was busy";
  EXPECT_TRUE(qtServed);
  EXPECT_GE(stepsWhenServed, 1000);
}

// Work handed over from other threads wakes the sleeping loop by both roads: Asio's own, and
// Qt's posted events (GLib's wake-up descriptor).
TEST(MainLoop, WakesForAsioPostsAndQtEventsFromOtherThreads) {
  asio::io_context io;
  QObject receiver;
  std::vector<std::string> seen;
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    QMetaObject::invokeMethod(&receiver, [&] { seen.push_back("qt"); }, Qt::QueuedConnection);
    std::this_thread::sleep_for(50ms);
    asio::post(io, [&] {
      seen.push_back("asio");
      io.stop();
    });
  });
  Watchdog watchdog(io, 5s);
  runMainLoop(io);
  other.join();
  ASSERT_FALSE(watchdog.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"qt", "asio"}));
}

// A descriptor Qt watches (a socket notifier) reaches GLib's poll set and wakes the loop.
TEST(MainLoop, ServesQtSocketNotifiers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  asio::io_context io;
  QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
  std::string received;
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char c;
    if (read(fds[0], &c, 1) == 1) received += c;
    if (received == "ab") io.stop();
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(write(fds[1], "a", 1), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(write(fds[1], "b", 1), 1);
  });
  Watchdog watchdog(io, 5s);
  runMainLoop(io);
  writer.join();
  EXPECT_FALSE(watchdog.finish());
  EXPECT_EQ(received, "ab");
  close(fds[0]);
  close(fds[1]);
}

// A descriptor number closed and reused for another file within one dispatch (a connection
// closed and the next one accepted) must be watched afresh, or its data never wakes the loop.
TEST(MainLoop, ServesADescriptorNumberReusedWithinOneDispatch) {
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  const int number = first[0];
  asio::io_context io;
  auto notifier = std::make_unique<QSocketNotifier>(number, QSocketNotifier::Read);
  std::unique_ptr<QSocketNotifier> reused;
  bool servedReused = false;
  std::thread writer;
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
    // In the same dispatch: the first file goes, another one takes its number.
    notifier.release()->deleteLater();
    ASSERT_EQ(dup2(second[0], number), number);
    reused = std::make_unique<QSocketNotifier>(number, QSocketNotifier::Read);
    QObject::connect(reused.get(), &QSocketNotifier::activated, [&] {
      servedReused = true;
      io.stop();
    });
    writer = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(write(second[1], "b", 1), 1);
    });
  });
  // The loop must be asleep on the first file when its data comes.
  std::thread firstWriter([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(write(first[1], "a", 1), 1);
  });
  Watchdog watchdog(io, 3s);
  runMainLoop(io);
  firstWriter.join();
  if (writer.joinable()) writer.join();
  EXPECT_FALSE(watchdog.finish()) << "data on the reused descriptor never woke the loop";
  EXPECT_TRUE(servedReused);
  reused.reset();
  for (int fd : {number, first[1], second[0], second[1]}) close(fd);
}

// There is no Qt event loop level for deleteLater() to wait for: a deletion asked for by a
// task must still happen.
TEST(MainLoop, DeletesLaterWhatATaskAsksToDeleteLater) {
  asio::io_context io;
  auto* object = new QObject;
  bool deleted = false;
  QObject::connect(object, &QObject::destroyed, [&] {
    deleted = true;
    asio::post(io, [&] { io.stop(); });
  });
  asio::post(io, [object] { object->deleteLater(); });
  Watchdog watchdog(io, 5s);
  runMainLoop(io);
  EXPECT_FALSE(watchdog.finish());
  EXPECT_TRUE(deleted);
}

// Idle, the thread sleeps: a loop that polls or spins shows as many wake-ups or CPU time.
TEST(MainLoop, IdleLoopSleeps) {
  asio::io_context io;
  // Let start-up traffic with the X server settle first.
  asio::steady_timer settle(io, 200ms);
  settle.async_wait([&](const asio::error_code&) { io.stop(); });
  runMainLoop(io);
  io.restart();

  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  asio::steady_timer end(io, 500ms);
  end.async_wait([&](const asio::error_code&) { io.stop(); });
  runMainLoop(io);
  getrusage(RUSAGE_THREAD, &after);
  const long wakeUps = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
  const auto cpu = std::chrono::seconds(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                                        before.ru_stime.tv_sec) +
                   std::chrono::microseconds(after.ru_utime.tv_usec - before.ru_utime.tv_usec +
                                             after.ru_stime.tv_usec - before.ru_stime.tv_usec);
  EXPECT_LE(wakeUps, 10) << "the idle loop woke " << wakeUps << " times in 500 ms";
  EXPECT_LT(cpu, 50ms);
}

// A handler that throws ends the loop with its exception, and the loop can run again.
TEST(MainLoop, EndsOnStopOrThrowAndRunsAgain) {
  asio::io_context io;
  asio::post(io, [] { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(runMainLoop(io), std::runtime_error);

  bool ran = false;
  QTimer::singleShot(10ms, [&] {
    ran = true;
    io.stop();
  });
  Watchdog watchdog(io, 5s);
  runMainLoop(io);
  EXPECT_FALSE(watchdog.finish());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvane
