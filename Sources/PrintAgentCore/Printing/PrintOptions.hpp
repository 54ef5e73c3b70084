#pragma once
// The CUPS options of a label job. Everything here is synchronous, keeps no state between calls
// and may be called from any thread.
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "PrintAgentCore/API/JobOffer.hpp"
#include "PrintAgentCore/CUPS/CUPSQueue.hpp"
#include "PrintAgentCore/CUPS/PrintSystem.hpp"
#include "PrintAgentCore/Printing/PageSize.hpp"

namespace orvane {

// Why a job cannot be printed as asked; the message is shown to the store.
struct JobFailure : std::runtime_error {
  explicit JobFailure(std::string message) : std::runtime_error(message), message(std::move(message)) {}
  std::string message;
  friend bool operator==(const JobFailure& a, const JobFailure& b);
};

namespace PrintOptions {

// Turns off every scaling: labels print at their actual size.
const JobOptions& actualSize();

// The options for a job, or the failure to report. Never throws, never logs.
std::variant<JobOptions, JobFailure> plan(const PaperChoice& paper, const std::optional<PageSize>& pageSize,
                                          const std::optional<CUPSQueue>& queue, const std::string& printerName);

// libcups' PWG keyword of a custom size, e.g. "custom_101.6x152.4mm_101.6x152.4mm"; empty when
// libcups writes nothing.
std::string customMediaName(int widthHundredths, int lengthHundredths);

}  // namespace PrintOptions
}  // namespace orvane
