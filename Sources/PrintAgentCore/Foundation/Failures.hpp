#pragma once
// What a failure held in an exception_ptr is, asked without a try block at every caller.
#include <exception>

namespace orvane {

// The failure as an `E` (or a class derived from it), or null: also for no failure at all.
// The object is the one `error` keeps alive (the runtimes on Linux rethrow it without a copy),
// so the pointer is good as long as `error` is.
template <class E>
const E* failureAs(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;
  } catch (...) {
    // Not an `E`: the caller's other cases decide.
  }
  return nullptr;
}

}  // namespace orvane
