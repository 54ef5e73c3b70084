#pragma once
// Turns the printer problems seen while a job waits in CUPS into few, stable reports to the
// server: a condition (or its end) is sent for a job only once it has held for its settle time,
// and each job's pending report is delivered by a task of its own. Main thread only.
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "PrintAgentCore/CUPS/PrinterCondition.hpp"
#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"

namespace orvane {

class PrinterConditions final : public std::enable_shared_from_this<PrinterConditions> {
 public:
  // Posts one report (no condition: the printer is fine again) for a job. May fail with the
  // gate's Agent::KeyError, a ServerError or Cancelled.
  using Send = std::function<Task<void>(std::optional<PrinterCondition> condition, std::string jobID)>;

  static std::shared_ptr<PrinterConditions> create(asio::any_io_executor executor, JobRunner::Timing timing, Send send,
                                                   MonotonicClock& clock = MonotonicClock::system());

  // One observation of the job's printer at `at`; may start the job's delivery.
  void observe(std::optional<PrinterCondition> condition, const std::string& job, Date at);
  // Ends the job's watch and its delivery; sends nothing.
  void forget(const std::string& job);
  // A job found submitted at start-up: its first settled state is reported, also no condition.
  void resume(const std::string& job);

  bool serverLacksRoute() const { return serverLacksRoute_; }
  bool isWatching(const std::string& job) const { return watches_.count(job) > 0; }
  bool isDelivering(const std::string& job) const;

 private:
  PrinterConditions(asio::any_io_executor executor, JobRunner::Timing timing, Send send, MonotonicClock& clock);

  struct Report {
    std::optional<PrinterCondition> condition;
    friend bool operator==(const Report&, const Report&) = default;
  };
  struct Candidate {
    Report report;
    Date since;
  };
  struct Watch {
    std::optional<Report> settled;
    bool sent = true;
    std::optional<Candidate> seen;
    TaskHandle sender;
    std::uint64_t senderID = 0;  // tells this delivery from a later one of the same job
    bool refused = false;
  };

  void deliver(const std::string& job);
  Task<void> delivery(std::shared_ptr<PrinterConditions> self, std::string job, std::uint64_t id);
  void stopAll();

  asio::any_io_executor executor_;
  JobRunner::Timing timing_;
  Send send_;
  MonotonicClock& clock_;
  std::map<std::string, Watch> watches_;
  bool serverLacksRoute_ = false;
  std::uint64_t nextSenderID_ = 1;
};

}  // namespace orvane
