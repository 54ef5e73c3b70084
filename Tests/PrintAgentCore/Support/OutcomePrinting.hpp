#pragma once
// Readable outcomes in test failures.
#include <ostream>

#include "PrintAgentCore/Support/SupportLog.hpp"

namespace orvane {

inline void PrintTo(const SupportLogOutcome& outcome, std::ostream* os) {
  *os << "{" << outcome.title() << " | " << outcome.detail() << " | canRetry " << outcome.canRetry() << "}";
}

}  // namespace orvane
