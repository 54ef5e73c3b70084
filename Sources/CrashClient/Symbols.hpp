#pragma once
// Symbols for the addresses of a crashed process, from the debug information of its modules.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::CrashClient::detail {

struct Module {
  std::uint64_t start = 0, end = 0;
  std::optional<std::string> buildId;  // lower-case hex, as recorded at the crash
  std::string path;
};

struct Symbol {
  std::optional<std::string> function;  // demangled
  std::optional<std::string> filename;
  std::optional<int> line;
};

// Reads each module's file once, on first use. A file whose build id differs from the one
// recorded at the crash (replaced since) gives no symbols.
class Symbolizer {
 public:
  explicit Symbolizer(std::vector<Module> modules);
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The module that holds `address`, if any.
  const Module* moduleAt(std::uint64_t address) const;
  // `address` as a code address inside a function (for a return address, pass it minus one).
  Symbol symbolize(std::uint64_t address);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::CrashClient::detail
