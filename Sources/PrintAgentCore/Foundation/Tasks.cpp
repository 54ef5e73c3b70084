/*
 * Runs coroutines as cancellable tasks and treats Asio's aborted error and Cancelled as one
 * outcome. spawnTask posts the start and shares a State with the handle; cancel() sets a flag
 * there and, once the task has started, emits the signal bound to the coroutine. State has no
 * lock, so cancel() and isRunning() belong on the task's executor, which must run one handler at a
 * time.
 */
#include "PrintAgentCore/Foundation/Tasks.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include <cmath>

#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"

namespace orvane {

bool isCancellation(std::exception_ptr error) {
  if (failureAs<Cancelled>(error)) return true;
  auto* system = failureAs<asio::system_error>(error);
  return system && system->code() == asio::error::operation_aborted;
}

void rethrowMapped(std::exception_ptr error) {
  auto* system = failureAs<asio::system_error>(error);
  if (system && system->code() == asio::error::operation_aborted) throw Cancelled();
  std::rethrow_exception(error);
}

std::string describeError(std::exception_ptr error) {
  if (!error) return "no error";
  if (auto* e = failureAs<std::exception>(error)) return e->what();
  return "an error of an unknown kind";
}

void TaskHandle::cancel() const {
  if (!state_ || state_->done) return;
  state_->cancelled = true;
  if (state_->started) state_->signal.emit(asio::cancellation_type::terminal);
}

bool TaskHandle::isRunning() const { return state_ && !state_->done; }

TaskHandle spawnTask(asio::any_io_executor executor, Task<void> task, std::function<void(std::exception_ptr)> onEnd) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  asio::post(executor, [executor, state = handle.state_, task = std::move(task), onEnd = std::move(onEnd)]() mutable {
    state->started = true;
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, onEnd = std::move(onEnd)](std::exception_ptr e) {
                     // Set before onEnd, so that a callback asking the handle finds the task
                     // ended, and a cancel() from there does nothing.
                     state->done = true;
                     if (onEnd) {
                       onEnd(e);
                     } else if (e && !isCancellation(e)) {
                       logAgentLine("a background task failed: " + describeError(e));
                     }
                   }));
    // A cancel() before the start only set the flag, because a signal emitted with no handler in
    // its slot is lost. It is passed on here, once co_spawn has been given the slot.
    if (state->cancelled && !state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
  return handle;
}

std::atomic<int>& realWorkInFlight() {
  static std::atomic<int> count{0};
  return count;
}

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(4);
  return pool;
}

Task<void> MonotonicClock::sleepFor(Duration duration) { co_await sleepUntil(now() + duration); }

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleepUntil(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    asio::error_code ec;
    try {
      // A cancellation during the wait lands in ec instead of being thrown; both ways end in
      // Cancelled.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const asio::system_error&) {
      throw Cancelled();  // cancelled before the wait began
    }
    if (ec) throw Cancelled();
  }
};

}  // namespace

MonotonicClock& MonotonicClock::system() {
  static SteadyClock clock;
  return clock;
}

MonotonicClock::Duration secondsDuration(double seconds) {
  // Written as a negated comparison so that not-a-number, which is never greater than zero, gives
  // zero too. The cap keeps the cast in range: 1e9 seconds are 1e18 nanoseconds, below the signed
  // 64-bit limit of about 9.2e18.
  if (!(seconds > 0)) return MonotonicClock::Duration::zero();
  constexpr double cap = 1e9;  // about 31 years: far beyond any wait the agent makes
  return std::chrono::duration_cast<MonotonicClock::Duration>(std::chrono::duration<double>(std::min(seconds, cap)));
}

}  // namespace orvane
