/*
 * Lets coroutines sleep on a clock that moves only when advance() or fireNext() moves it. A
 * sleeper with a future deadline waits on an asio timer set to the far end of time; fireNext()
 * marks the due sleepers as fired and cancels their timers. The resumed coroutine reads that mark
 * to tell a wake-up from a cancellation. runUntil() alternates between running ready handlers and
 * jumping to the next deadline.
 */
#include "Support/VirtualTime.hpp"

#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <thread>

namespace orvane::test {

VirtualClock::VirtualClock(Date wallStart) : start_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)), now_(start_), wallStart_(wallStart) {}

Task<void> VirtualClock::sleepUntil(Instant deadline) {
  if (ORVANE_TASK_CANCELLED()) throw Cancelled();
  auto ex = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->deadline = deadline;
  sleeper->timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  if (deadline <= now_) {
    // Still a suspension point, like a real timer that has already expired.
    sleeper->fired = true;
    sleeper->timer->expires_at(asio::steady_timer::time_point::min());
  } else {
    sleepers_.push_back(sleeper);
  }
  asio::error_code ec;
  try {
    // A wake-up arrives as a cancelled wait: redirect_error puts that error into `ec` instead of
    // throwing it.
    co_await sleeper->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const asio::system_error&) {
    sleepers_.remove(sleeper);
    throw Cancelled();
  }
  sleepers_.remove(sleeper);
  if (!sleeper->fired) throw Cancelled();
}

// Sleepers are only released here. Their coroutines continue when the io_context next runs, and by
// then now() already stands at the target, so a sleep they start afterwards is not part of this
// advance.
void VirtualClock::advance(Duration d) {
  Instant target = now_ + d;
  while (fireNext(target)) {
  }
  now_ = std::max(now_, target);
}

bool VirtualClock::fireNext(Instant limit) {
  std::shared_ptr<Sleeper> next;
  for (auto& s : sleepers_)
    if (!s->fired && (!next || s->deadline < next->deadline)) next = s;
  if (!next || next->deadline > limit) return false;
  now_ = std::max(now_, next->deadline);
  // Wake every sleeper due at this instant.
  for (auto& s : sleepers_)
    if (!s->fired && s->deadline <= now_) {
      s->fired = true;
      s->timer->cancel();
    }
  return true;
}

bool runUntil(asio::io_context& io, VirtualClock& clock, const std::function<bool()>& done, MonotonicClock::Duration limit) {
  const auto end = clock.now() + limit;
  for (;;) {
    if (done()) return true;
    io.restart();
    std::size_t ran = io.poll();
    if (done()) return true;
    if (ran > 0) continue;
    // Virtual time stands still while real work is in flight; the loop waits a few real
    // milliseconds for its handlers instead.
    if (realWorkInFlight().load() > 0) {
      io.restart();
      if (io.run_one_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!clock.fireNext(end)) return done();
  }
}

void runFor(asio::io_context& io, VirtualClock& clock, MonotonicClock::Duration limit) {
  runUntil(io, clock, [] { return false; }, limit);
}

}  // namespace orvane::test
