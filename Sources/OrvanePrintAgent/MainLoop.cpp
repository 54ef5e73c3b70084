#include "OrvanePrintAgent/MainLoop.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <glib.h>
#include <poll.h>
#include <sys/stat.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane {
namespace {

static_assert(sizeof(GPollFD) == sizeof(pollfd), "GLib's poll records are pollfd on Linux");

constexpr gushort kReadEvents = G_IO_IN | G_IO_HUP | G_IO_ERR;

// One file descriptor of GLib's that the reactor watches. The descriptor is never ours: it is
// released, not closed, when the watch ends. Completion handlers hold the watch, so a wait that
// completes after the pump stopped touches nothing freed.
struct Watch {
  explicit Watch(asio::io_context& io) : descriptor(io) {}

  // Which open file the number named when the watch began: a number closed and reused within
  // one dispatch is another file, unknown to the reactor.
  static std::pair<dev_t, ino_t> fileOf(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return {0, 0};
    return {info.st_dev, info.st_ino};
  }

  ~Watch() { stop(); }
  // Ends the pending waits and hands the descriptor back to the reactor's bookkeeping at once,
  // so that a number GLib reuses later is registered afresh.
  void stop() {
    if (descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  bool reading = false;
  bool writing = false;
  bool excepting = false;
  std::pair<dev_t, ino_t> file{0, 0};
};

// Drives GLib's default context from the io_context: each round is GLib's own iteration
// (prepare, query, poll, check, dispatch), with the blocking part of the poll handed to the
// reactor as waits on GLib's descriptors and a timer for GLib's time-out.
class GlibPump {
 public:
  GlibPump(asio::io_context& io, GMainContext* context) : io_(io), context_(context), timer_(io), fds_(8) {}

  ~GlibPump() {
    for (auto& [fd, watch] : watches_) watch->stop();
  }

  // One GLib iteration that never blocks. Gives true when a source was dispatched; otherwise
  // `timeoutMs` is how long GLib may wait (-1: no time-out).
  bool iterate(int& timeoutMs) {
    gint priority = G_MAXINT;
    g_main_context_prepare(context_, &priority);
    gint count;
    while ((count = g_main_context_query(context_, priority, &timeoutMs, fds_.data(), static_cast<gint>(fds_.size()))) >
           static_cast<gint>(fds_.size())) {
      fds_.resize(static_cast<std::size_t>(count));
    }
    count_ = count;
    // Level-triggered look at every descriptor first: the reactor reports only edges, so an fd
    // that is already ready must never be left to a wait.
    for (gint i = 0; i < count; ++i) fds_[static_cast<std::size_t>(i)].revents = 0;
    while (count > 0 && ::poll(reinterpret_cast<pollfd*>(fds_.data()), static_cast<nfds_t>(count), 0) < 0 && errno == EINTR) {
    }
    if (g_main_context_check(context_, priority, fds_.data(), count)) {
      g_main_context_dispatch(context_);
      return true;
    }
    if (timeoutMs >= 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return false;
  }

  // Arms a wait on every descriptor of the last query and a timer for its time-out. Waits still
  // pending from an earlier round stay as they are; any completion ends the reactor's sleep.
  void arm(int timeoutMs) {
    std::map<int, gushort> wanted;
    for (gint i = 0; i < count_; ++i) {
      const GPollFD& fd = fds_[static_cast<std::size_t>(i)];
      if (fd.fd >= 0 && fd.events != 0) wanted[fd.fd] |= fd.events;
    }
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (wanted.count(it->first)) {
        ++it;
      } else {
        it->second->stop();
        it = watches_.erase(it);
      }
    }
    for (const auto& [fd, events] : wanted) {
      auto& watch = watches_[fd];
      if (watch && watch->file != Watch::fileOf(fd)) {
        watch->stop();
        watch.reset();
      }
      if (!watch) {
        watch = std::make_shared<Watch>(io_);
        asio::error_code error;
        watch->file = Watch::fileOf(fd);
        watch->descriptor.assign(fd, error);
        // Not pollable by epoll (a regular file): poll() always finds it ready, so it never needs a wait.
        if (error) continue;
      }
      if (!watch->descriptor.is_open()) continue;
      if ((events & kReadEvents) && !watch->reading) {
        watch->reading = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     [watch](const asio::error_code&) { watch->reading = false; });
      }
      if ((events & G_IO_OUT) && !watch->writing) {
        watch->writing = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [watch](const asio::error_code&) { watch->writing = false; });
      }
      if ((events & G_IO_PRI) && !watch->excepting) {
        watch->excepting = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_error,
                                     [watch](const asio::error_code&) { watch->excepting = false; });
      }
    }
    armTimer(timeoutMs);
  }

 private:
  // GLib's time-out is in whole milliseconds from the moment of each query, so the deadline
  // moves by microseconds from round to round: re-arm only when it is due markedly earlier
  // than the pending wait. A later one lets the pending wait end one round early, once.
  void armTimer(int timeoutMs) {
    if (timeoutMs < 0) return;
    if (timerPending_ && deadline_ + std::chrono::milliseconds(1) >= timer_.expiry()) return;
    timer_.expires_at(deadline_);
    timerPending_ = true;
    const auto generation = ++timerGeneration_;
    timer_.async_wait([this, generation, alive = std::weak_ptr<int>(alive_)](const asio::error_code&) {
      if (alive.lock() && generation == timerGeneration_) timerPending_ = false;
    });
  }

  asio::io_context& io_;
  GMainContext* context_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_{};
  bool timerPending_ = false;
  unsigned timerGeneration_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::vector<GPollFD> fds_;
  gint count_ = 0;
  std::map<int, std::shared_ptr<Watch>> watches_;
};

class ContextOwnership {
 public:
  explicit ContextOwnership(GMainContext* context) : context_(context) {
    if (!g_main_context_acquire(context_)) {
      throw std::logic_error("runMainLoop: GLib's main context is held by another thread");
    }
  }
  ~ContextOwnership() { g_main_context_release(context_); }
  ContextOwnership(const ContextOwnership&) = delete;
  ContextOwnership& operator=(const ContextOwnership&) = delete;

 private:
  GMainContext* context_;
};

// deleteLater() called from a task (outside any Qt event) is held for an event loop that never
// runs here; serve such deletions between rounds, when no Qt or task code is on the stack.
void serveDeferredDeletes() {
  if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs the handlers that are ready, but only so many before GLib has its turn again: a task that
// keeps posting work (a coroutine yielding in a loop) must not starve Qt's events.
void runReady(asio::io_context& io) {
  constexpr int handlersPerRound = 64;
  for (int i = 0; i < handlersPerRound && io.poll_one() != 0; ++i) {
  }
}

}  // namespace

void runMainLoop(asio::io_context& io) {
  GMainContext* context = g_main_context_default();
  ContextOwnership ownership(context);
  // The loop runs until io is stopped, not when it merely runs out of work between rounds.
  auto work = asio::make_work_guard(io);
  GlibPump pump(io, context);
  while (!io.stopped()) {
    serveDeferredDeletes();
    int timeoutMs = -1;
    if (pump.iterate(timeoutMs) || timeoutMs == 0) {
      runReady(io);
      continue;
    }
    pump.arm(timeoutMs);
    // Sleeps until a handler is ready: a task's, or one of the pump's waits. Either may have
    // changed what GLib waits for (a Qt timer started, an event posted), so every wake-up is
    // followed by a fresh round.
    if (io.run_one() != 0) runReady(io);
  }
}

bool qtDispatchesThroughGLib() {
  const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace orvane
