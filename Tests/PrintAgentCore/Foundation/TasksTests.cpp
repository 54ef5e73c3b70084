/*
 * Exercises coroutine tasks on asio loops: blocking calls moved to another thread, work sent to
 * another executor, cancellation through a task handle, and a clock whose time is virtual. Most
 * tests spawn a body, drive the loop until a flag says it ended, and only then look at what the
 * body recorded. The locals that a body writes to must therefore outlive the task. Cancellation is
 * a recurring theme: it has to reach waiting work, yet must not cut short a blocking call already
 * under way.
 */
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <future>
#include <stdexcept>
#include <thread>

#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "Support/LogCapture.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Runs `io` on this thread until `done` holds (offloaded work is not work of the io_context).
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
  // Ten seconds is a safety limit, and reaching it is not reported. Callers therefore assert their
  // condition again afterwards.
  auto began = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - began < 10s) {
    // An io_context that runs out of work stops, and runs nothing more until restarted. The 5 ms
    // slices let `done` be checked again while another thread is still busy.
    io.restart();
    io.run_one_for(5ms);
  }
}

TEST(Offload, GivesTheValueOrTheFailureBackOnTheCallersThread) {
  asio::io_context io;
  const auto home = std::this_thread::get_id();
  std::thread::id ranOn, resumedOn;
  int value = 0;
  std::string failure;
  bool ended = false;
  // A named lambda: its captures must outlive the coroutine that uses them.
  auto body = [&]() -> Task<void> {
    value = co_await offload([&] {
      ranOn = std::this_thread::get_id();
      return 42;
    });
    resumedOn = std::this_thread::get_id();
    try {
      co_await offload([]() -> void { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    ended = true;
  };
  spawnTask(io.get_executor(), body());
  runUntil(io, [&] { return ended; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(value, 42);
  // The call must leave the loop's thread, or it would block everything else on it; the body must
  // nevertheless resume at home.
  EXPECT_NE(ranOn, home);
  EXPECT_EQ(resumedOn, home);
  EXPECT_EQ(failure, "disk on fire");
}

// A blocking call whose outcome must be applied (a submitted print job) is never abandoned.
TEST(Offload, IsAwaitedToItsEndWhenTheCallerIsCancelled) {
  asio::io_context io;
  // The offloaded call blocks on this promise, so the test decides exactly when it may finish.
  std::promise<void> letGo;
  auto gate = letGo.get_future().share();
  std::atomic<bool> callStarted{false}, callFinished{false};
  bool sawFinished = false;
  int value = 0;
  std::exception_ptr outcome;
  bool ended = false;
  auto body = [&]() -> Task<void> {
    value = co_await offload([&] {
      callStarted = true;
      gate.wait();
      callFinished = true;
      return 7;
    });
    // Taken right after the await: it would be false if cancellation had resumed the body before
    // the call was over.
    sawFinished = callFinished;
    // The await hands over the value even though the task was cancelled. The body has to ask for
    // the cancellation itself, after it has stored the result.
    if (ORVANE_TASK_CANCELLED()) throw Cancelled();
    ADD_FAILURE() << "the cancellation was lost";
  };
  auto handle = spawnTask(
      io.get_executor(), body(),
      [&](std::exception_ptr e) {
        outcome = e;
        ended = true;
      });
  // Cancelling only after the call has begun makes sure that a running call is tested, not one
  // still waiting to start.
  runUntil(io, [&] { return callStarted.load(); });
  ASSERT_TRUE(callStarted);
  handle.cancel();
  // Twenty rounds, about 20 ms or more, give a wrongly handled cancellation the chance to end the
  // task early.
  for (int i = 0; i < 20; ++i) io.poll(), std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ended) << "the task ended while its blocking call still ran";
  EXPECT_TRUE(handle.isRunning());

  letGo.set_value();
  runUntil(io, [&] { return ended; });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(sawFinished);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(isCancellation(outcome));
  EXPECT_FALSE(handle.isRunning());
}

// Like any pending operation, a blocking call under way keeps the io_context running.
TEST(Offload, KeepsTheLoopRunningUntilItEnds) {
  asio::io_context io;
  bool ended = false;
  // The flag is passed as a parameter, which is kept in the coroutine frame. A capture would live
  // in the temporary lambda, which is gone once this statement ends.
  spawnTask(io.get_executor(), [](bool& ended) -> Task<void> {
    co_await offload([] { std::this_thread::sleep_for(20ms); });
    ended = true;
  }(ended));
  // run() returns when the loop has no work left, so `ended` is true only if the call on the other
  // thread counted as work.
  io.run();
  EXPECT_TRUE(ended);
}

// A main-thread object's operation awaited from another thread: the work runs on the target
// executor, the caller resumes on its own, and cancelling the caller reaches the work there.
TEST(OnExecutor, RunsOnTheTargetAndCarriesCancellationThere) {
  asio::io_context target;
  asio::io_context caller;
  // Without the guard, target.run() would return at once, because nothing has been posted to it
  // yet.
  auto guard = asio::make_work_guard(target);
  std::thread::id targetThread;
  std::thread runner([&] {
    targetThread = std::this_thread::get_id();
    target.run();
  });
  while (targetThread == std::thread::id()) std::this_thread::sleep_for(1ms);

  struct Seen {
    std::thread::id ranOn, cancelledOn, resumedOn;
    int value = 0;
    std::string failure;
  } seen;
  std::atomic<bool> waiting{false};
  auto work = [](Seen& seen, std::atomic<bool>& waiting) -> Task<int> {
    seen.ranOn = std::this_thread::get_id();
    // The timer takes the executor the coroutine is running on, here the target's. With an hour to
    // go, only cancellation can end the wait within this test.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting = true;
    // The aborted wait is delivered as an error code instead of an exception, so the work can note
    // its thread and choose its own failure.
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    seen.cancelledOn = std::this_thread::get_id();
    // A distinct error, not a cancellation, shows that the caller receives the real outcome of the
    // work.
    if (ec == asio::error::operation_aborted) throw std::runtime_error("stopped");
    co_return 1;
  };
  auto quick = [](Seen& seen) -> Task<int> {
    seen.ranOn = std::this_thread::get_id();
    co_return 42;
  };

  bool ended = false;
  auto body = [&]() -> Task<void> {
    seen.value = co_await onExecutor(target.get_executor(), quick(seen));
    EXPECT_EQ(seen.ranOn, targetThread);
    try {
      co_await onExecutor(target.get_executor(), work(seen, waiting));
    } catch (const std::runtime_error& e) {
      seen.failure = e.what();
    }
    seen.resumedOn = std::this_thread::get_id();
    ended = true;
  };
  // The completion callback sets `ended` too, so an exception leaving the body does not keep the
  // loop waiting for its time limit.
  auto handle = spawnTask(caller.get_executor(), body(), [&](std::exception_ptr) { ended = true; });
  // The cancellation must find the work inside its timer wait, hence the wait for this flag, which
  // the target's thread sets.
  runUntil(caller, [&] { return waiting.load(); });
  ASSERT_TRUE(waiting);
  handle.cancel();
  runUntil(caller, [&] { return ended; });
  // Dropping the guard lets target.run() return once its work is done; joining first would wait
  // forever.
  guard.reset();
  runner.join();

  ASSERT_TRUE(ended);
  EXPECT_EQ(seen.value, 42);
  EXPECT_EQ(seen.cancelledOn, targetThread);
  EXPECT_EQ(seen.failure, "stopped");  // the caller hears how the work ended
  EXPECT_EQ(seen.resumedOn, std::this_thread::get_id());
}

TEST(OnExecutor, RunsInlineOnItsOwnExecutor) {
  asio::io_context io;
  int steps = 0;
  bool ended = false;
  auto inner = [](int& steps) -> Task<void> {
    ++steps;
    co_return;
  };
  auto body = [&]() -> Task<void> {
    co_await onExecutor(io.get_executor(), inner(steps));
    ended = true;
  };
  spawnTask(io.get_executor(), body());
  // The body must reach its end within two handlers, which leaves no room for a detour through the
  // queue.
  io.run_one();  // the spawn's own start; nothing was posted on the way
  io.run_one();
  EXPECT_TRUE(ended);
  EXPECT_EQ(steps, 1);
}

TEST(TaskHandle, CancelEndsAWaitingTaskWithCancelled) {
  asio::io_context io;
  std::exception_ptr outcome;
  bool ended = false;
  auto handle = spawnTask(
      io.get_executor(), []() -> Task<void> { co_await MonotonicClock::system().sleepFor(1h); }(),
      [&](std::exception_ptr e) {
        outcome = e;
        ended = true;
      });
  // poll() starts the task and takes it as far as its sleep, without waiting for the hour to pass.
  io.poll();
  EXPECT_TRUE(handle.isRunning());
  handle.cancel();
  // One second is far below the hour of sleep, so an end within it can only come from cancel().
  io.run_for(1s);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), Cancelled);
  EXPECT_FALSE(handle.isRunning());
  handle.cancel();  // cancelling an ended task does nothing
}

TEST(TaskHandle, LogsFailuresButNotCancellationWhenNobodyListens) {
  test::LogCapture log;
  asio::io_context io;
  // Neither spawn in this test passes a completion callback, so the log is the only place where a
  // failure can show up.
  spawnTask(io.get_executor(), []() -> Task<void> {
    if (ORVANE_TASK_CANCELLED()) throw Cancelled();
    throw std::runtime_error("queue vanished");
  }());
  auto sleeper = spawnTask(io.get_executor(), []() -> Task<void> { co_await MonotonicClock::system().sleepFor(1h); }());
  io.poll();
  sleeper.cancel();
  io.run_for(1s);
  EXPECT_EQ(log.count("queue vanished"), 1u);
  // One line in total: the failure was logged once, and the cancelled sleeper added nothing.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RethrowMapped, TurnsAbortedOperationsIntoCancelled) {
  auto aborted = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
  EXPECT_TRUE(isCancellation(aborted));
  EXPECT_THROW(rethrowMapped(aborted), Cancelled);
  // Another asio error has the same exception type but a different code. It must keep its type, or
  // a real network failure would pass for a cancellation.
  auto other = std::make_exception_ptr(asio::system_error(asio::error::connection_refused));
  EXPECT_FALSE(isCancellation(other));
  EXPECT_THROW(rethrowMapped(other), asio::system_error);
  EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
  // A null pointer means that a task ended without an error, which is not a cancellation.
  EXPECT_FALSE(isCancellation(nullptr));
}

TEST(VirtualTime, RunsAThirtySecondLoopWithoutWaiting) {
  asio::io_context io;
  test::VirtualClock clock;
  auto start = clock.wallNow();
  std::vector<double> beats;
  test::runTask(io, clock, [](test::VirtualClock& clock, std::vector<double>& beats) -> Task<void> {
    for (int i = 0; i < 30; ++i) {
      co_await clock.sleepFor(1s);
      beats.push_back(clock.elapsed());
    }
  }(clock, beats));
  ASSERT_EQ(beats.size(), 30u);
  EXPECT_DOUBLE_EQ(beats.front(), 1.0);
  EXPECT_DOUBLE_EQ(beats.back(), 30.0);
  // The wall clock moves with the virtual sleeps: thirty sleeps of 1 s put it 30 s ahead.
  EXPECT_EQ(clock.wallNow() - start, std::chrono::seconds(30));
}

// Virtual time must not jump past a sleeper while real work it depends on is still under way.
TEST(VirtualTime, WaitsForRealWorkBeforeJumping) {
  asio::io_context io;
  test::VirtualClock clock;
  bool workDone = false;
  // -1 cannot be an elapsed time, so work that never ended is not mistaken for work that ended at
  // 0.
  double workEndedAt = -1;
  bool doneWhenSleeperWoke = false;
  spawnTask(io.get_executor(), [](test::VirtualClock& clock, bool& workDone, double& at) -> Task<void> {
    co_await offload([] { std::this_thread::sleep_for(20ms); });
    workDone = true;
    at = clock.elapsed();
  }(clock, workDone, workEndedAt));
  test::runTask(io, clock, [](test::VirtualClock& clock, bool& workDone, bool& seen) -> Task<void> {
    co_await clock.sleepFor(5s);
    seen = workDone;
  }(clock, workDone, doneWhenSleeperWoke));
  EXPECT_TRUE(doneWhenSleeperWoke);
  // The 20 ms were real time, so virtual time still stood at 0 when the work ended. Only then may
  // the clock jump to 5 s and wake the sleeper.
  EXPECT_DOUBLE_EQ(workEndedAt, 0.0);
}

TEST(SecondsDuration, ClampsWhatNoTimerCanTake) {
  EXPECT_EQ(secondsDuration(1.5), std::chrono::milliseconds(1500));
  EXPECT_EQ(secondsDuration(0), MonotonicClock::Duration::zero());
  EXPECT_EQ(secondsDuration(-3), MonotonicClock::Duration::zero());
  // NaN compares false with everything, so bounds checks alone can let it through; it must come
  // out as no wait at all.
  EXPECT_EQ(secondsDuration(std::nan("")), MonotonicClock::Duration::zero());
  EXPECT_GT(secondsDuration(1e300), std::chrono::hours(24 * 365));
  // 1e300 seconds and infinity end at the same upper limit, more than a year, instead of
  // overflowing the duration's count.
  EXPECT_EQ(secondsDuration(1e300), secondsDuration(std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace orvane
