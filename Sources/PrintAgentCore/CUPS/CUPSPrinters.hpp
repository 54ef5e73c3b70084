#pragma once
// Reading the CUPS queues over IPP. Blocking: run off the main thread.
#include <optional>
#include <vector>

#include "PrintAgentCore/CUPS/CUPSQueue.hpp"

namespace orvane::CUPSPrinters {

// The queues of the local CUPS server (possibly none), or nothing when the list was not obtained.
std::optional<std::vector<CUPSQueue>> installedQueues();

}  // namespace orvane::CUPSPrinters
