#pragma once
// The application's one main loop: the Asio io_context is the main-thread executor, and Qt's
// events are served on the same thread by pumping the GLib main context that Qt dispatches
// through. Idle, the thread sleeps in a single epoll_wait: no polling timer, no busy loop.
#include <asio/io_context.hpp>

namespace orvane {

// Runs `io` and Qt's events on the calling thread until `io` is stopped. A QApplication must
// exist and belong to this thread; GLib's default main context is held for the duration.
// Exceptions thrown by handlers propagate out, as from io_context::run().
// Never call exec() on a dialog or a nested event loop from a task: it would stall the executor.
void runMainLoop(asio::io_context& io);

// True when the QApplication's event dispatcher is Qt's GLib one, the only one whose timers and
// socket notifiers the main loop serves (Qt falls back to another with QT_NO_GLIB=1).
bool qtDispatchesThroughGLib();

}  // namespace orvane
