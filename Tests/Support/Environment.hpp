#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

// Environment variables set or cleared for the object's life, then put back as they were: also
// when a failed ASSERT leaves the test early.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  // One variable, set to `value` or cleared when it is null.
  ScopedEnvironment(const std::string& name, const char* value) { set(name, value); }
  ScopedEnvironment(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnvironment() { restore(); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // Sets `name` to `value`, or clears it when `value` is null.
  void set(const std::string& name, const char* value);
  void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }
  void unset(const std::string& name) { set(name, nullptr); }
  // Puts every variable back now, for a caller that must act on the old values (tzset).
  void restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::test
