#pragma once
// Virtual time for tests: sleeps wait on a virtual clock that jumps to the next sleeper
// whenever the io_context is idle and no real work (blocking calls, HTTP) is in flight.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <list>
#include <memory>

#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace orvane::test {

class VirtualClock final : public MonotonicClock {
 public:
  explicit VirtualClock(Date wallStart = Date{std::chrono::seconds{1'800'000'000}});

  Instant now() const override { return now_; }
  Task<void> sleepUntil(Instant deadline) override;

  // Wall-clock time that moves with the virtual clock.
  Date wallNow() const { return wallStart_ + std::chrono::duration_cast<Date::duration>(now_ - start_); }
  WallClock wall() {
    return [this] { return wallNow(); };
  }
  // Seconds of virtual time since the clock was made.
  double elapsed() const { return std::chrono::duration<double>(now_ - start_).count(); }

  // Moves time forward by `d`, waking every sleeper that is due on the way.
  void advance(Duration d);
  // Jumps to the earliest sleeper (if it is not after `limit`) and wakes it. False when none.
  bool fireNext(Instant limit);
  std::size_t sleepers() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    Instant deadline;
    std::shared_ptr<asio::steady_timer> timer;
    bool fired = false;
  };
  Instant start_;
  Instant now_;
  Date wallStart_;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

// Runs `io` until `done()` holds, or until virtual time would pass `limit` from now.
bool runUntil(asio::io_context& io, VirtualClock& clock, const std::function<bool()>& done,
              MonotonicClock::Duration limit = std::chrono::hours(24));

// Runs `io` until it is idle with no sleeper due before `limit` from now.
void runFor(asio::io_context& io, VirtualClock& clock, MonotonicClock::Duration limit);

// Runs one task to its end in virtual time and gives its result (or rethrows its failure).
template <class T>
T runTask(asio::io_context& io, VirtualClock& clock, Task<T> task,
          MonotonicClock::Duration limit = std::chrono::hours(24)) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  bool ended = false;
  spawnTask(io.get_executor(),
            [](Task<T> t, auto& result) -> Task<void> {
              if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                result = true;
              } else {
                result.emplace(co_await std::move(t));
              }
            }(std::move(task), result),
            [&](std::exception_ptr e) {
              failure = e;
              ended = true;
            });
  if (!runUntil(io, clock, [&] { return ended; }, limit)) throw std::runtime_error("task did not end in virtual time");
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace orvane::test
