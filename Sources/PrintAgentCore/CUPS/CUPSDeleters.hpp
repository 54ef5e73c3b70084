#pragma once
// Scoped owners for the libcups objects the agent makes, each freed by its own libcups call.
// This header includes libcups; keep it out of headers that the rest of the agent includes.
#include <cups/cups.h>

#include <memory>

namespace orvane {

struct IPPDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
// Owns a request or an answer. Hand a request to cupsDoRequest with release(): libcups frees it.
using IPPPointer = std::unique_ptr<ipp_t, IPPDeleter>;

struct HTTPDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
using HTTPPointer = std::unique_ptr<http_t, HTTPDeleter>;

// cupsFreeOptions needs the count the options were built with.
struct OptionsDeleter {
  int count = 0;
  void operator()(cups_option_t* options) const { cupsFreeOptions(count, options); }
};
using OptionsPointer = std::unique_ptr<cups_option_t, OptionsDeleter>;

}  // namespace orvane
