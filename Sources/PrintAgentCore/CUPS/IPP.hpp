#pragma once
// Small IPP helpers shared by the CUPS requests, and scoped owners for libcups objects.
// This header includes libcups; keep it out of headers that the rest of the agent includes.
#include <cups/cups.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane {

struct IPPDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
// Owns a request or an answer. Hand a request to cupsDoRequest with release(): libcups frees it.
using IPPPointer = std::unique_ptr<ipp_t, IPPDeleter>;

namespace IPP {

// The successful-ok range (0x0000-0x00FF). libcups' own "invalid" marker (-1) is no success.
inline bool isSuccess(ipp_status_t status) { return status >= 0 && status <= 0x00FF; }

// Adds "requested-attributes" (keyword, operation group) with the names in order.
void request(ipp_t* request, const std::vector<std::string>& attributes);

// Every string value of the attribute in order, leaving out values without a string. None for no attribute.
std::vector<std::string> strings(ipp_attribute_t* attribute);

}  // namespace IPP
}  // namespace orvane
