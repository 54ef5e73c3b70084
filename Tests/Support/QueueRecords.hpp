#pragma once
// Queue records as the CUPS listing gives them, for tests that need no cupsd.
#include <string>
#include <utility>

#include "PrintAgentCore/CUPS/CUPSQueue.hpp"

namespace orvane::test {

// A queue with this name and nothing else known about it.
inline CUPSQueue queue(std::string name) {
  CUPSQueue q;
  q.name = std::move(name);
  return q;
}

}  // namespace orvane::test
