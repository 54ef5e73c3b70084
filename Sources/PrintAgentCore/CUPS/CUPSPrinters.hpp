#pragma once
// Reading the CUPS queues over IPP. Blocking (each exchange bounded by IPP::timeout()): run off
// the main thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PrintAgentCore/CUPS/CUPSQueue.hpp"
#include "PrintAgentCore/CUPS/PPD.hpp"

typedef struct _ipp_s ipp_t;

namespace orvane::CUPSPrinters {

// How much of a queue is read.
enum class Detail {
  // Every field, with the PPD's paper names and AirPrint flag.
  full,
  // Only what planning a job reads: the name, the media with their sizes and the custom range.
  // The other fields stay empty and no PPD is read, so the look-up costs one small IPP exchange.
  printing,
};

// The queues of the local CUPS server (possibly none), or nothing when the list was not obtained.
std::optional<std::vector<CUPSQueue>> installedQueues(Detail detail = Detail::full);

// The installed queue of exactly this name, or an absent queue when CUPS has none; nothing when
// CUPS did not answer. One Get-Printer-Attributes for that queue alone.
std::optional<std::optional<CUPSQueue>> installedQueue(const std::string& name, Detail detail = Detail::full);

// "ipp://localhost/printers/" + the queue name as a path segment.
std::string printerURI(const std::string& queue);
// Queue names go into URIs and resources. CUPS never allows reserved characters in a name, so
// for a real queue this changes nothing; for any other text it keeps the path what it was meant to be.
std::string pathSegment(const std::string& text);

// One queue per printer group of a CUPS-Get-Printers answer, in answer order. The answer stays
// the caller's. `readPPD` is called once per queue with its name.
std::vector<CUPSQueue> queues(ipp_t* answer, const std::function<std::optional<PPD>(const std::string&)>& readPPD);

}  // namespace orvane::CUPSPrinters
