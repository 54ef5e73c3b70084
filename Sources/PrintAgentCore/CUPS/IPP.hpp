#pragma once
// Small IPP helpers shared by the CUPS requests, and the calling thread's connection to the
// local CUPS server. The owners of libcups objects are in CUPSDeleters.hpp.
// This header includes libcups; keep it out of headers that the rest of the agent includes.
#include <cups/cups.h>

#include "PrintAgentCore/CUPS/CUPSDeleters.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

namespace IPP {

// The successful-ok range (0x0000-0x00FF). libcups' own "invalid" marker (-1) is no success.
inline bool isSuccess(ipp_status_t status) { return status >= 0 && status <= 0x00FF; }

// Adds "requested-attributes" (keyword, operation group) with the names in order.
void request(ipp_t* request, const std::vector<std::string>& attributes);

// Every string value of the attribute in order, leaving out values without a string. None for no attribute.
std::vector<std::string> strings(ipp_attribute_t* attribute);

// How long any CUPS exchange may stay silent (connecting, sending, waiting for the answer)
// before it fails. A hung cupsd then costs a worker this long, never for good.
std::chrono::milliseconds timeout();
// For tests; the default is 30 seconds.
void setTimeout(std::chrono::milliseconds timeout);

// The calling thread's connection to the CUPS server that libcups would use (cupsServer(),
// ippPort(), cupsEncryption()), kept open between exchanges like libcups' default connection,
// but with timeout() on every wait. Reopened when that server changes. Nothing when CUPS
// cannot be reached. The connection stays the thread's: never close it.
http_t* connection();
// Closes the calling thread's connection after a failed exchange, so that the next one starts
// on a fresh connection instead of a half-read answer.
void dropConnection();

// One request on connection(). `file` is sent as the document when given.
struct Exchange {
  IPPPointer answer;
  // The answer's status, else libcups' last error; service-unavailable when CUPS could not be reached.
  ipp_status_t status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  // Set when no answer came because the connection failed, broke or stayed silent past timeout().
  bool brokenConnection = false;
  // A request with a document that went out whole and then met silence: CUPS may still act on
  // it once it reads what it was sent. The connection, handed over here rather than closed; the
  // caller keeps it until CUPS answers on it (UnansweredSubmissions.hpp).
  HTTPPointer unanswered;
};
Exchange send(IPPPointer request, const std::string& resource, const char* file = nullptr);

}  // namespace IPP
}  // namespace orvane
