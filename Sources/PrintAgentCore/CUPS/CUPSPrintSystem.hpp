#pragma once
// The print system over the local CUPS server (libcups, on the calling thread's connection of
// IPP::connection()). Holds no state between calls: every operation blocks for its IPP
// exchanges, each bounded by IPP::timeout() of silence (past it the operation fails as
// CUPSUnavailable), and may run on any worker thread at the same time as another operation on
// another thread. Look-ups of one queue made while one is under way wait for, and share, the
// next exchange.
#include "PrintAgentCore/CUPS/PrintSystem.hpp"

namespace orvane {

class CUPSPrintSystem : public PrintSystem {
 public:
  std::int32_t submit(const std::string& file, const std::string& queue, const std::string& title,
                      const JobOptions& options) override;
  std::optional<QueuedJob> job(std::int32_t cupsJob) override;
  bool cancel(std::int32_t cupsJob, const std::string& queue) override;
  std::optional<std::int32_t> findJob(const std::string& queue, const std::string& titleContaining) override;
  std::optional<CUPSQueue> queue(const std::string& name) override;
  std::optional<PrinterProblem> printerProblem(const std::string& queue) override;
};

}  // namespace orvane
