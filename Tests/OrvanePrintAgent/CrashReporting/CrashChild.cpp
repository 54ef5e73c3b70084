#include "CrashChild.hpp"

#include <cstdlib>
#include <stdexcept>

#include "OrvanePrintAgent/CrashReporting.hpp"

namespace orvane::test {

// Kept out of line and unoptimised, so that each names its own frame.
extern "C++" {
__attribute__((noinline, optnone, no_sanitize("undefined"))) void crashByNullDereference() {
  volatile int* nowhere = nullptr;
  *nowhere = 42;
}

__attribute__((noinline, optnone)) void crashByAbort() { std::abort(); }

__attribute__((noinline, optnone)) void crashByUncaughtException() { throw std::runtime_error("nobody catches this"); }

__attribute__((noinline, optnone)) int crashByStackOverflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return crashByStackOverflow(depth + 1) + frame[0];
}
}

int runCrashChild(const std::string& kind) {
  // The relay is not there: every upload is told to try later.
  Transport unreachable = [](HTTPRequest) -> Task<HTTPAnswer> {
    throw TransportError(TransportError::Kind::failed, "Not connected to the internet.");
    co_return HTTPAnswer{};
  };
  CrashReporting::start(Flavor::dev, unreachable, AppIdentity::of(Bundle::main()));
  if (kind == "null-dereference") crashByNullDereference();
  if (kind == "abort") crashByAbort();
  if (kind == "uncaught-exception") crashByUncaughtException();
  if (kind == "stack-overflow") return crashByStackOverflow(1);
  return 2;
}

}  // namespace orvane::test
