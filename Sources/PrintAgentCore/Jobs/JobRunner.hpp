#pragma once
// The job side of the agent: long-polls the server for offers, takes them, carries each job from
// its claim through CUPS to its reported result, and picks up the jobs a restart interrupted.
// Every phase is saved in the journal before the next step, so a job is never printed twice
// and never lost. A main-thread object: touch it only on the agent's executor.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "PrintAgentCore/API/JobOffer.hpp"
#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "PrintAgentCore/Jobs/JobRecord.hpp"

namespace orvane {

class Agent;
class JobJournal;
class PrintSystem;
class PrinterConditions;

class JobRunner final : public std::enable_shared_from_this<JobRunner> {
 public:
  // Durations are monotonic; the plain seconds are compared with differences of wall-clock dates.
  struct Timing {
    MonotonicClock::Duration checkInterval = std::chrono::seconds(2);
    double startDeadline = 600;
    MonotonicClock::Duration retryDelay = std::chrono::seconds(5);
    MonotonicClock::Duration repeatOfferDelay = std::chrono::seconds(2);
    MonotonicClock::Duration pollReplacedDelay = std::chrono::seconds(5);
    MonotonicClock::Duration refusedDelay = std::chrono::seconds(60);
    double serverWindow = 2100;
    double conditionSettle = 5;
    double offlineConditionSettle = 15;
  };

  // Hears fixed points on a job's road ("accepted": CUPS took the job and nothing is saved yet;
  // "saved <phase>": a new phase is on disk). Crash tests use it; the product sets none.
  using Probe = std::function<void(std::string_view point, const JobRecord& record)>;

  // Tasks run on the agent's executor. `spool` is the folder for downloaded PDFs.
  static std::shared_ptr<JobRunner> create(std::shared_ptr<Agent> agent, PrintAgentAPI api,
                                           std::shared_ptr<PrintSystem> printSystem,
                                           std::shared_ptr<JobJournal> journal, std::filesystem::path spool,
                                           Timing timing, WallClock now = systemNow,
                                           MonotonicClock& clock = MonotonicClock::system(), Probe probe = {});
  ~JobRunner();

  // Recovers, then polls until its task is cancelled; never throws. Start it once.
  Task<void> run();
  // Takes the offers that are new; gives how many were taken.
  int receive(const std::vector<JobOffer>& offers);
  // Clears the spool folder and restarts the task of every unsettled journal record.
  void resume();

  // A journal record is unsettled and younger than the server window.
  bool isPrinting() const;
  bool takingJobs() const { return takingJobs_; }
  void stopTakingJobs() { takingJobs_ = false; }
  void resumeTakingJobs() { takingJobs_ = true; }
  // Stops taking jobs and returns once nothing is printing, or on cancellation. Never throws.
  Task<void> finishTakenJobs();

  // Read access for the application and tests.
  const Timing& timing() const { return timing_; }
  const std::string& claimNonce() const { return claimNonce_; }
  const std::filesystem::path& spool() const { return spool_; }
  std::size_t runningCount() const { return running_.size(); }
  bool isFollowing(const std::string& jobID) const { return running_.count(jobID) > 0; }
  bool isFresh(const std::string& jobID) const { return freshOffers_.count(jobID) > 0; }
  bool isRefused(const std::string& jobID) const { return refusedClaims_.count(jobID) > 0; }
  const PrinterConditions& conditions() const { return *conditions_; }

 private:
  JobRunner(std::shared_ptr<Agent> agent, PrintAgentAPI api, std::shared_ptr<PrintSystem> printSystem,
            std::shared_ptr<JobJournal> journal, std::filesystem::path spool, Timing timing, WallClock now,
            MonotonicClock& clock, Probe probe);

  using Phase = JobRecord::Phase;

  // The coroutines that may outlive their caller's hold on the runner take `self`, passed in
  // where the task is made.
  Task<void> runLoop(std::shared_ptr<JobRunner> self);
  Task<void> finishTaken(std::shared_ptr<JobRunner> self);
  void follow(const std::string& jobID);
  Task<void> jobTask(std::shared_ptr<JobRunner> self, std::string jobID);
  Task<void> followRecord(const std::string& jobID);
  Task<Phase> step(const JobRecord& record);
  Task<Phase> stepFinished(const JobRecord& record, const JobResult& result, std::optional<std::int32_t> cupsJob);
  Task<Phase> claim(const JobRecord& record);
  Task<std::optional<std::int32_t>> submittedJob(const JobRecord& record);
  Task<Phase> submit(const JobRecord& record);
  Task<Phase> watch(const JobRecord& record, std::int32_t cupsJob, Date since);
  Task<Phase> report(const JobRecord& record, const JobResult& result);
  double ageOf(const JobRecord& record) const;
  void notify(std::string_view point, const JobRecord& record) const;
  // Tells the probe "saved <phase>" once the record's change is on disk.
  void announceWhenSaved(const JobRecord& record);

  std::shared_ptr<Agent> agent_;
  PrintAgentAPI api_;
  std::shared_ptr<PrintSystem> printSystem_;
  std::shared_ptr<JobJournal> journal_;
  std::filesystem::path spool_;
  Timing timing_;
  WallClock now_;
  MonotonicClock& clock_;
  std::map<std::string, TaskHandle> running_;
  std::shared_ptr<PrinterConditions> conditions_;
  std::string claimNonce_;
  std::set<std::string> freshOffers_;
  std::set<std::string> refusedClaims_;
  // The step errors already logged, per job, so that a step failing every few seconds is told once.
  std::map<std::string, std::set<std::string>> stepErrors_;
  bool takingJobs_ = true;
  Probe probe_;
};

}  // namespace orvane
