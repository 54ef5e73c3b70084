#pragma once
// Tasks on the main-thread executor, cancellation, blocking work off the main thread, and the
// monotonic clock that every sleep goes through (tests replace it with virtual time).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

namespace orvane {

template <class T = void>
using Task = asio::awaitable<T>;

// The one outcome of a cancelled task; never a ServerError.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "The task was cancelled."; }
};

// True for Cancelled and for Asio's operation_aborted.
bool isCancellation(std::exception_ptr error);
// Rethrows `error`, turning Asio's operation_aborted into Cancelled.
[[noreturn]] void rethrowMapped(std::exception_ptr error);
// The error's own text (what()) for a log line; a fixed text for errors that carry none.
std::string describeError(std::exception_ptr error);

namespace detail {
template <class T>
struct AsTuple {
  using type = std::tuple<std::exception_ptr, std::optional<T>>;
};
template <>
struct AsTuple<void> {
  using type = std::tuple<std::exception_ptr>;
};
}  // namespace detail

// Awaits `task` and gives its failure beside its value instead of throwing, as Asio's as_tuple
// does for an operation's error: `auto [failure, value] = co_await asTuple(f());`, or
// `auto [failure] = ...` for a Task<void>. For failures whose handling must itself co_await,
// which a catch block cannot. A caller cancelled before this await still throws at it, as at
// every co_await of a cancelled task.
template <class T>
Task<typename detail::AsTuple<T>::type> asTuple(Task<T> task) {
  using Result = typename detail::AsTuple<T>::type;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Result{};
    } else {
      co_return Result{nullptr, co_await std::move(task)};
    }
  } catch (...) {
    if constexpr (std::is_void_v<T>)
      co_return Result{std::current_exception()};
    else
      co_return Result{std::current_exception(), std::nullopt};
  }
}

// True when the calling task has been cancelled; awaiting the state itself never throws, where
// every other co_await in a cancelled task throws operation_aborted (catch with isCancellation()).
// The one way to check: `if (ORVANE_TASK_CANCELLED()) throw Cancelled();` where the task must end.
#define ORVANE_TASK_CANCELLED() \
  ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)

// A started task that can be cancelled (terminal cancellation) and asked whether it still runs.
class TaskHandle {
 public:
  TaskHandle() = default;
  void cancel() const;
  bool isRunning() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool started = false;
    bool cancelled = false;  // asked before the start, too
    bool done = false;
  };
  std::shared_ptr<State> state_;
  friend TaskHandle spawnTask(asio::any_io_executor, Task<void>, std::function<void(std::exception_ptr)>);
};

// Starts `task` on `executor` at its next turn, never inline: whoever spawns it has stored the
// handle before any of the task runs. A cancel before the start reaches the task once it has
// begun. `onEnd` hears the failure (nullptr when the task returned); without one, failures
// other than cancellation are logged.
TaskHandle spawnTask(asio::any_io_executor executor, Task<void> task,
                     std::function<void(std::exception_ptr)> onEnd = {});

// Counts blocking calls and transfers under way outside the executor, so that a virtual-time
// driver knows when to wait for real work instead of jumping ahead.
std::atomic<int>& realWorkInFlight();
struct RealWork {
  RealWork() { realWorkInFlight().fetch_add(1); }
  ~RealWork() { realWorkInFlight().fetch_sub(1); }
  RealWork(const RealWork&) = delete;
  RealWork& operator=(const RealWork&) = delete;
};

// The shared pool for blocking calls (CUPS, queue reading).
asio::thread_pool& blockingPool();

namespace detail {
template <class R>
struct Outcome {
  std::variant<std::monostate, std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr> value;
};
}  // namespace detail

// Runs `fn` on `where` (a pool's executor, or a strand over one so that calls run one at a time
// in the order given) and resumes the caller on its own executor with the result or the
// exception. A cancellation of the caller does not abandon the call: it is awaited to its end.
template <class Executor, class F>
  requires asio::is_executor<Executor>::value || asio::execution::is_executor<Executor>::value
auto offload(Executor where, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  auto self = co_await asio::this_coro::executor;
  try {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&where, &fn, outcome, self](auto handler) mutable {
        auto work = std::make_shared<RealWork>();
        asio::post(where, [fn = std::move(fn), outcome, self, work, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              outcome->value.template emplace<1>();
            } else {
              outcome->value.template emplace<1>(fn());
            }
          } catch (...) {
            outcome->value.template emplace<2>(std::current_exception());
          }
          auto ex = asio::get_associated_executor(handler, self);
          asio::post(ex, [handler = std::move(handler), work]() mutable {
            work.reset();
            std::move(handler)();
          });
        });
      },
      asio::use_awaitable);
  } catch (...) {
    rethrowMapped(std::current_exception());  // cancelled before it started
  }
  if (auto* e = std::get_if<2>(&outcome->value)) std::rethrow_exception(*e);
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(outcome->value));
}

template <class F>
auto offload(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  return offload(pool.get_executor(), std::move(fn));
}

template <class F>
auto offload(F fn) -> Task<std::invoke_result_t<F&>> {
  return offload(blockingPool(), std::move(fn));
}

// Runs `task` on `executor` and resumes the caller on its own executor with the task's value or
// failure: how a main-thread object's operation stays on the main thread whoever awaits it. A
// caller already on `executor` runs the task inline. Cancelling the caller cancels the task
// (terminal), delivered on `executor`; the caller then gets whatever the task ends with.
template <class T>
Task<T> onExecutor(asio::any_io_executor executor, Task<T> task) {
  auto self = co_await asio::this_coro::executor;
  if (self == executor) co_return co_await std::move(task);
  auto outcome = std::make_shared<detail::Outcome<T>>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  try {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&executor, &task, outcome, signal, self](auto handler) mutable {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, self);
          auto work = std::make_shared<RealWork>();
          auto h = std::make_shared<Handler>(std::move(handler));
          // The task's cancellation belongs to its own executor, never to the caller's thread.
          if (slot.is_connected())
            slot.assign([executor, signal](asio::cancellation_type type) {
              if (type != asio::cancellation_type::none)
                asio::post(executor, [signal, type] { signal->emit(type); });
            });
          auto resume = [outcome, ex, slot, h, work]() mutable {
            asio::post(ex, [slot, h = std::move(h), work = std::move(work)]() mutable {
              slot.clear();
              work.reset();
              std::move (*h)();
            });
          };
          // The value goes straight into `outcome`: T need not be default-constructible.
          auto run = [](Task<T> t, std::shared_ptr<detail::Outcome<T>> o) -> Task<void> {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(t);
              o->value.template emplace<1>();
            } else {
              o->value.template emplace<1>(co_await std::move(t));
            }
          };
          asio::co_spawn(executor, run(std::move(task), outcome),
                         asio::bind_cancellation_slot(signal->slot(),
                                                      [outcome, resume, signal](std::exception_ptr e) mutable {
                                                        if (e) outcome->value.template emplace<2>(e);
                                                        resume();
                                                      }));
        },
        asio::use_awaitable);
  } catch (...) {
    rethrowMapped(std::current_exception());  // cancelled before it started
  }
  if (auto* e = std::get_if<2>(&outcome->value)) std::rethrow_exception(*e);
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(outcome->value));
}

// Monotonic time for every sleep in the agent.
class MonotonicClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
  // Returns at or after `deadline`; throws Cancelled when the task is cancelled meanwhile.
  virtual Task<void> sleepUntil(Instant deadline) = 0;
  Task<void> sleepFor(Duration duration);

  // The real steady clock with Asio timers.
  static MonotonicClock& system();
};

template <class Rep, class Period>
constexpr MonotonicClock::Duration toDuration(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<MonotonicClock::Duration>(d);
}
// Seconds as a double; negative and not-a-number give zero, huge values saturate.
MonotonicClock::Duration secondsDuration(double seconds);

}  // namespace orvane
