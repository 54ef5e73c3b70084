#pragma once
// The synchronous print system that the job runner uses. Every operation blocks for a whole
// IPP exchange: never call one on the main thread (use offload()).
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "PrintAgentCore/CUPS/CUPSQueue.hpp"
#include "PrintAgentCore/CUPS/PrinterCondition.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {

struct QueuedJob {
  enum class Phase { waiting, stopped, printing, completed, cancelled, aborted };
  Phase phase = Phase::waiting;
  std::optional<std::string> printerMessage;
  friend bool operator==(const QueuedJob& a, const QueuedJob& b);
};

// CUPS refused or failed the submission.
struct PrintSubmitError : std::runtime_error {
  explicit PrintSubmitError(std::string message) : std::runtime_error(message), message(std::move(message)) {}
  std::string message;
  friend bool operator==(const PrintSubmitError& a, const PrintSubmitError& b) { return textEqual(a.message, b.message); }
};

// The local CUPS server did not answer, was busy, or gave an unusable answer.
struct CUPSUnavailable : std::runtime_error {
  CUPSUnavailable() : std::runtime_error("CUPS is unavailable.") {}
  friend bool operator==(const CUPSUnavailable&, const CUPSUnavailable&) { return true; }
};

using JobOptions = std::map<std::string, std::string>;

class PrintSystem {
 public:
  virtual ~PrintSystem() = default;
  // Gives the CUPS job number. Throws PrintSubmitError or CUPSUnavailable.
  virtual std::int32_t submit(const std::string& file, const std::string& queue, const std::string& title,
                              const JobOptions& options) = 0;
  // Nothing when CUPS no longer knows the job. Throws CUPSUnavailable.
  virtual std::optional<QueuedJob> job(std::int32_t cupsJob) = 0;
  // True when the job has ended (or is gone). Throws CUPSUnavailable.
  virtual bool cancel(std::int32_t cupsJob, const std::string& queue) = 0;
  // A job of any user, in any state, whose title contains `text`. Throws CUPSUnavailable, also
  // while a submission of such a title is still owed its answer.
  virtual std::optional<std::int32_t> findJob(const std::string& queue, const std::string& titleContaining) = 0;
  // The installed queue of exactly this name, or nothing, as planning a job reads it: its name,
  // media with their sizes and custom range (CUPSPrinters::Detail::printing; no PPD names, state
  // or descriptions). Read afresh at every call. Throws CUPSUnavailable when CUPS did not answer.
  virtual std::optional<CUPSQueue> queue(const std::string& name) = 0;
  // Never fails.
  virtual std::optional<PrinterProblem> printerProblem(const std::string& queue) = 0;
};

}  // namespace orvane
