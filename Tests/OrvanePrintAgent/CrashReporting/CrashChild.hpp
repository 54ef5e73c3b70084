#pragma once
// The crashing side of the crash tests: this program started again with "--crash-child KIND"
// starts crash reporting as the application does and crashes in the way asked.
#include <string>

namespace orvane::test {

inline constexpr const char* kCrashChildFlag = "--crash-child";

// Never returns for a known kind; gives 2 for an unknown one.
int runCrashChild(const std::string& kind);

}  // namespace orvane::test
