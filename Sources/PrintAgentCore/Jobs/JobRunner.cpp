#include "PrintAgentCore/Jobs/JobRunner.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "Files/ReplaceFile.hpp"
#include "PrintAgentCore/API/ServerError.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/PrintSystem.hpp"
#include "PrintAgentCore/CUPS/PrinterCondition.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/Foundation/UUID.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/PrinterConditions.hpp"
#include "PrintAgentCore/Printing/PrintOptions.hpp"

namespace orvane {
namespace {

std::string messageOr(const std::optional<std::string>& message, std::string fallback) {
  return message && !message->empty() ? *message : std::move(fallback);
}

// How old the queue's answer may be when the job is submitted; past it the queue is asked again.
constexpr auto kStaleQueueLookUp = std::chrono::seconds(1);

// "64 MB", "512 KB" or "1000 bytes": the largest unit that counts the size in whole numbers.
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t KB = 1024, MB = KB * KB;
  if (bytes >= MB && bytes % MB == 0) return std::to_string(bytes / MB) + " MB";
  if (bytes >= KB && bytes % KB == 0) return std::to_string(bytes / KB) + " KB";
  return std::to_string(bytes) + " bytes";
}

// Removes the spool file on every way out of a submission attempt that wrote it.
struct SpoolFile {
  std::filesystem::path path;
  bool written = false;
  ~SpoolFile() {
    if (!written) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// Writes the whole file through a temporary beside it, so a half-written PDF never carries the
// spool file's name. Not flushed to disk: a spool file lost in a crash only means downloading
// the PDF again. Throws std::system_error.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  files::replaceFile(path, bytes, {.flush = files::Flush::none});
}

// A blocking call started now and awaited later, so that other work overlaps it. The call runs
// to its end whether or not anyone still waits for it.
template <class T>
struct Started {
  explicit Started(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  asio::steady_timer wake;
};

template <class F>
auto startOffload(const asio::any_io_executor& executor, F fn) {
  using T = std::invoke_result_t<F&>;
  auto started = std::make_shared<Started<T>>(executor);
  spawnTask(
      executor,
      [](std::shared_ptr<Started<T>> started, F fn) -> Task<void> {
        started->value = co_await offload(std::move(fn));
      }(started, std::move(fn)),
      [started](std::exception_ptr error) {
        started->error = error;
        started->done = true;
        started->wake.cancel();
      });
  return started;
}

// Throws the call's failure, or Cancelled when the waiting task is cancelled first.
template <class T>
Task<T> awaited(std::shared_ptr<Started<T>> started) {
  while (!started->done) {
    asio::error_code woken;
    try {
      co_await started->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    } catch (const asio::system_error&) {
      throw Cancelled();
    }
  }
  if (started->error) std::rethrow_exception(started->error);
  co_return std::move(*started->value);
}

}  // namespace

std::shared_ptr<JobRunner> JobRunner::create(std::shared_ptr<Agent> agent, PrintAgentAPI api,
                                             std::shared_ptr<PrintSystem> printSystem,
                                             std::shared_ptr<JobJournal> journal, std::filesystem::path spool,
                                             Timing timing, WallClock now, MonotonicClock& clock, Probe probe) {
  return std::shared_ptr<JobRunner>(new JobRunner(std::move(agent), std::move(api), std::move(printSystem),
                                                  std::move(journal), std::move(spool), timing, std::move(now), clock,
                                                  std::move(probe)));
}

JobRunner::JobRunner(std::shared_ptr<Agent> agent, PrintAgentAPI api, std::shared_ptr<PrintSystem> printSystem,
                     std::shared_ptr<JobJournal> journal, std::filesystem::path spool, Timing timing, WallClock now,
                     MonotonicClock& clock, Probe probe)
    : agent_(std::move(agent)),
      api_(std::move(api)),
      printSystem_(std::move(printSystem)),
      journal_(std::move(journal)),
      spool_(std::move(spool)),
      timing_(timing),
      now_(now ? std::move(now) : WallClock(systemNow)),
      clock_(clock),
      claimNonce_(UUID::random().uppercasedString()),
      probe_(std::move(probe)) {
  // The sender holds the agent and the API, not the runner.
  auto send = [agent = agent_, api = api_](std::optional<PrinterCondition> condition, std::string jobID) -> Task<void> {
    co_await agent->authorized<void>([&api, condition, jobID](DeviceKey key) {
      return api.reportPrinterCondition(condition, jobID, std::move(key));
    });
  };
  conditions_ = PrinterConditions::create(agent_->executor(), timing_, std::move(send), clock_);
}

JobRunner::~JobRunner() = default;

double JobRunner::ageOf(const JobRecord& record) const { return secondsBetween(record.receivedAt, now_()); }

void JobRunner::notify(std::string_view point, const JobRecord& record) const {
  if (probe_) probe_(point, record);
}

// --- The loop and the intake ---

Task<void> JobRunner::run() { return runLoop(shared_from_this()); }

Task<void> JobRunner::runLoop(std::shared_ptr<JobRunner> self) {
  resume();
  std::string lastPollFailure;
  for (;;) {
    if (ORVANE_TASK_CANCELLED()) {
      for (auto& [id, task] : running_) task.cancel();
      co_return;
    }
    std::optional<MonotonicClock::Duration> pause;
    if (!takingJobs_) {
      pause = timing_.checkInterval;
    } else {
      auto [failure, answer] = co_await asTuple(
          agent_->authorized<JobOffers>([this](DeviceKey key) { return api_.jobs(std::move(key), 25); }));
      if (answer) {
        agent_->dispatchAnswered();
        if (answer->unreadable > 0)
          logAgentLine("skipped " + std::to_string(answer->unreadable) +
                       " job(s) this version can't read; not printing them");
        // The long poll does the waiting: no pause after an empty answer or a taken offer.
        if (!answer->isEmpty() && receive(answer->offers) == 0) pause = timing_.repeatOfferDelay;
      } else {
        pause = timing_.retryDelay;
        if (auto* error = failureAs<ServerError>(failure)) {
          if (error->is<ServerError::OsprelInactive>() || error->is<ServerError::UpdateRequired>())
            pause = timing_.refusedDelay;
          else if (error->is<ServerError::PollReplaced>())
            pause = timing_.pollReplacedDelay;
        } else if (failureAs<Agent::KeyError>(failure)) {
          // Not paired (yet), or the pairing changed under the poll: the next one goes with the new state.
        } else if (!isCancellation(failure)) {
          const std::string text = describeError(failure);
          if (text != lastPollFailure)
            logAgentLine("the job poll failed unexpectedly; trying again (" + text + ")");
          lastPollFailure = text;
        }
      }
    }
    if (!pause) continue;
    try {
      co_await clock_.sleepFor(*pause);
    } catch (...) {
      // Cut short by cancellation, which the loop head sees; the poll must not end on anything else.
      if (!isCancellation(std::current_exception()))
        logAgentLine("the pause between job polls failed (" +
                     describeError(std::current_exception()) + ")");
    }
  }
}

int JobRunner::receive(const std::vector<JobOffer>& offers) {
  if (!takingJobs_) return 0;
  int taken = 0;
  for (const JobOffer& offer : offers) {
    if (!JobOffer::matchesIDPattern(offer.id)) continue;
    if (refusedClaims_.count(offer.id)) continue;
    // Looked up for every offer: an id listed twice in one answer is known by its second turn.
    if (const JobRecord* known = journal_->find(offer.id);
        known && !std::holds_alternative<Phase::Dropped>(known->phase.value))
      continue;
    // Staged only: the whole answer goes to disk in one write, which each claim awaits.
    journal_->stage(JobRecord(offer, now_()));
    freshOffers_.insert(offer.id);
    follow(offer.id);
    ++taken;
  }
  if (taken > 0) journal_->startWriting(agent_->executor());
  return taken;
}

void JobRunner::resume() {
  std::error_code ignored;
  std::filesystem::remove_all(spool_, ignored);
  for (const auto& [id, record] : journal_->records()) {
    if (record.isSettled()) continue;
    if (std::holds_alternative<Phase::Submitted>(record.phase.value)) conditions_->resume(id);
    follow(id);
  }
}

bool JobRunner::isPrinting() const {
  const Date now = now_();
  for (const auto& [id, record] : journal_->records())
    if (!record.isSettled() && secondsBetween(record.receivedAt, now) < timing_.serverWindow) return true;
  return false;
}

Task<void> JobRunner::finishTakenJobs() { return finishTaken(shared_from_this()); }

Task<void> JobRunner::finishTaken(std::shared_ptr<JobRunner> self) {
  takingJobs_ = false;
  while (isPrinting() && !ORVANE_TASK_CANCELLED()) {
    try {
      co_await clock_.sleepFor(timing_.checkInterval);
    } catch (...) {
      if (isCancellation(std::current_exception())) continue;  // the next check sees it
      logAgentLine("the wait for the taken jobs failed (" +
                   describeError(std::current_exception()) + ")");
      co_return;
    }
  }
}

// --- One job's task ---

void JobRunner::follow(const std::string& jobID) {
  if (running_.count(jobID)) return;
  running_[jobID] = spawnTask(agent_->executor(), jobTask(shared_from_this(), jobID));
}

Task<void> JobRunner::jobTask(std::shared_ptr<JobRunner> self, std::string jobID) {
  try {
    co_await followRecord(jobID);
  } catch (...) {
    if (!isCancellation(std::current_exception()))
      logAgentLine("the task of " + jobID + " ended unexpectedly (" +
                   describeError(std::current_exception()) + ")");
  }
  conditions_->forget(jobID);
  stepErrors_.erase(jobID);
  running_.erase(jobID);
}

Task<void> JobRunner::followRecord(const std::string& jobID) {
  for (;;) {
    if (ORVANE_TASK_CANCELLED()) break;
    const JobRecord* found = journal_->find(jobID);
    if (!found || found->isSettled()) break;
    JobRecord record = *found;

    Phase next = co_await step(record);
    if (next == record.phase) {
      const bool submitted = std::holds_alternative<Phase::Submitted>(record.phase.value);
      try {
        co_await clock_.sleepFor(submitted ? timing_.checkInterval : timing_.retryDelay);
      } catch (...) {
        if (!isCancellation(std::current_exception())) throw;  // else the next check sees it
      }
      continue;
    }
    const Date changedAt = now_();
    record.phase = next;
    if (record.isSettled()) record.settledAt = changedAt;
    // Written without waiting: the step that makes the job's next effect (claim, CUPS
    // submission or cancel, report) waits until this phase is on disk, and the reads before it
    // (title search, download, CUPS state) overlap the write.
    journal_->stage(record);
    journal_->startWriting(agent_->executor());
    announceWhenSaved(record);
    if (std::holds_alternative<Phase::Finished>(next.value)) conditions_->forget(jobID);
  }
  // The task ends once its record's last phase has been through a write, also when it was
  // cancelled: CUPS may hold the job now.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await journal_->durable(jobID);
}

void JobRunner::announceWhenSaved(const JobRecord& record) {
  if (!probe_) return;
  // Not spawnTask, which starts on the next turn: this wait must stand before the job task's
  // next one, so that the probe hears of the save before the job's next effect.
  asio::co_spawn(
      agent_->executor(),
      [](std::shared_ptr<JobRunner> self, JobRecord record) -> Task<void> {
        // A failed write is never told as a save.
        if (co_await self->journal_->durable(record.id))
          self->notify("saved " + std::string(record.phase.name()), record);
      }(shared_from_this(), record),
      [](std::exception_ptr e) {
        if (e && !isCancellation(e)) logAgentLine("a background task failed: " + describeError(e));
      });
}

Task<JobRecord::Phase> JobRunner::step(const JobRecord& record) {
  // Ids from the poll always match the pattern; one read back from disk that does not could
  // name a path outside the spool folder or change a request's path, so it is never used.
  if (!JobOffer::matchesIDPattern(record.id)) {
    logAgentLine("dropped a saved job whose id this version can't use; not printing it");
    co_return Phase::dropped();
  }
  const double window = timing_.serverWindow;
  auto [failure, next] = co_await asTuple(std::visit(
        [&](const auto& phase) -> Task<Phase> {
          using P = std::decay_t<decltype(phase)>;
          if constexpr (std::is_same_v<P, Phase::Claiming>) {
            if (ageOf(record) >= window) co_return Phase::dropped();
            co_return co_await claim(record);
          } else if constexpr (std::is_same_v<P, Phase::Claimed>) {
            // Searched before every attempt, the first of a fresh claim too: a granted claim does
            // not prove that nobody printed the job. An earlier process whose journal could not
            // be written, or whose file was lost, may have claimed it and handed it to CUPS
            // before its claim lapsed.
            if (auto found = co_await submittedJob(record)) co_return Phase::submitted(*found, record.receivedAt);
            if (ageOf(record) >= window) co_return Phase::dropped();
            co_return co_await submit(record);
          } else if constexpr (std::is_same_v<P, Phase::Submitted>) {
            co_return co_await watch(record, phase.cupsJob, phase.at);
          } else if constexpr (std::is_same_v<P, Phase::Finished>) {
            co_return co_await stepFinished(record, phase.result, phase.cupsJob);
          } else {
            co_return record.phase;
          }
        },
        record.phase.value));
  if (!failure) co_return std::move(*next);
  // Cancellation ends the task, and is no failure of the job.
  if (isCancellation(failure)) throw Cancelled();
  // The phase stays and the step is tried again; its error is told once, not at every retry.
  const std::string text = describeError(failure);
  if (stepErrors_[record.id].insert(text).second)
    logAgentLine("a step of " + record.id + " failed; trying again (" + text + ")");
  co_return record.phase;
}

Task<JobRecord::Phase> JobRunner::stepFinished(const JobRecord& record, const JobResult& result,
                                               std::optional<std::int32_t> cupsJob) {
  if (!result.isDone() && cupsJob) {
    // The result goes out only once CUPS has confirmed that the failed job will not print.
    co_await journal_->durable(record.id);
    auto ps = printSystem_;
    const std::int32_t job = *cupsJob;
    const std::string queue = record.queue;
    if (!co_await offload([ps, job, queue] { return ps->cancel(job, queue); })) co_return record.phase;
  }
  if (ageOf(record) >= timing_.serverWindow) co_return Phase::reported(result);
  co_return co_await report(record, result);
}

// --- The steps ---

Task<JobRecord::Phase> JobRunner::claim(const JobRecord& record) {
  // A claim the journal does not know of would make the job another copy's after a restart.
  // Sent all the same when the write failed: printing goes on, and the title search before
  // every submission keeps the job from printing twice.
  co_await journal_->durable(record.id);
  const bool fresh = freshOffers_.erase(record.id) > 0;
  const std::string& id = record.id;
  auto [failure, answer] = co_await asTuple(agent_->authorized<PrintAgentAPI::Claim>(
      [this, id](DeviceKey key) { return api_.claim(id, claimNonce_, std::move(key)); }));
  if (answer) {
    if (*answer == PrintAgentAPI::Claim::alreadyClaimed && fresh) {
      logAgentLine(id +
                   " was claimed by another copy of the app with this pairing; not printing it here");
      co_return Phase::dropped();
    }
    co_return Phase::claimed();
  }
  if (auto* error = failureAs<ServerError>(failure)) {
    if (auto* unavailable = error->as<ServerError::JobUnavailable>()) {
      if (unavailable->code == ServerError::Code::jobClaimedByOtherProcess)
        logAgentLine(id +
                     " was claimed by another copy of the app or before a restart; not printing it here");
      co_return Phase::dropped();
    }
    if (auto* other = error->as<ServerError::Other>();
        other && (other->code == "invalid_body" || other->code == "payload_too_large")) {
      logAgentLine("the server refused the claim of " + id + " as malformed (" +
                   other->message.value_or("no message") + "); not printing it");
      refusedClaims_.insert(id);
      co_return Phase::dropped();
    }
  } else if (auto* error = failureAs<Agent::KeyError>(failure)) {
    if (error->kind == Agent::KeyError::Kind::notPaired) co_return Phase::dropped();
  }
  std::rethrow_exception(failure);
}

Task<std::optional<std::int32_t>> JobRunner::submittedJob(const JobRecord& record) {
  auto ps = printSystem_;
  co_return co_await offload(
      [ps, queue = record.queue, text = "[" + record.id + "]"] { return ps->findJob(queue, text); });
}

Task<JobRecord::Phase> JobRunner::submit(const JobRecord& record) {
  const std::string id = record.id;
  auto ps = printSystem_;
  // The queue is read from CUPS while the PDF comes down and is spooled: a plain read, and both
  // are in hand before the plan and the submission.
  auto lookUpQueue = [ps, name = record.queue] { return ps->queue(name); };
  auto lookUp = startOffload(agent_->executor(), lookUpQueue);
  const auto lookedUpAt = clock_.now();
  std::string bytes;
  try {
    bytes =
        co_await agent_->authorized<std::string>([this, id](DeviceKey key) { return api_.pdf(id, std::move(key)); });
  } catch (const ServerError& error) {
    if (error.is<ServerError::JobUnavailable>()) co_return Phase::dropped();
    throw;
  } catch (const DocumentTooLarge& error) {
    // Every download would end the same way: the job fails once rather than fetching it again.
    co_return Phase::finished(JobResult::failed("The label is too large to print: its PDF is over " +
                                                sizeText(error.limit) + ", the most this computer takes."),
                              std::nullopt);
  }

  SpoolFile spoolFile{spool_ / (id + ".pdf")};
  try {
    spoolFile.written = true;  // also clears a stale file of an earlier attempt
    // File work blocks: on the pool like the CUPS calls, awaited to its end, so the file is
    // whole or gone before anything below (or the removal on the way out) touches it.
    co_await offload([path = spoolFile.path, bytes = std::move(bytes)] { writeAtomically(path, bytes); });
  } catch (const std::system_error& error) {
    co_return Phase::finished(JobResult::failed("The label could not be saved on this computer: " + error.code().message()),
                              std::nullopt);
  }

  std::optional<CUPSQueue> queue = co_await awaited(lookUp);
  // A slow download leaves that answer old: a queue changed or removed meanwhile must still be
  // caught before the job goes out.
  if (clock_.now() - lookedUpAt > kStaleQueueLookUp)
    queue = co_await offload(lookUpQueue);
  std::optional<PageSize> pageSize;
  if (std::holds_alternative<PaperChoice::TemplateSize>(record.paper.value))
    pageSize = co_await offload([file = spoolFile.path.string()] { return pdfPageSize(file); });

  auto plan = PrintOptions::plan(record.paper, pageSize, queue, record.printerName);
  if (auto* failure = std::get_if<JobFailure>(&plan))
    co_return Phase::finished(JobResult::failed(failure->message), std::nullopt);

  std::int32_t cupsJob = 0;
  co_await journal_->durable(record.id);
  try {
    cupsJob =
        co_await offload([ps, file = spoolFile.path.string(), name = record.queue, title = record.cupsTitle(),
                          options = std::get<JobOptions>(plan)] { return ps->submit(file, name, title, options); });
  } catch (const PrintSubmitError& error) {
    co_return Phase::finished(JobResult::failed(error.message), std::nullopt);
  }
  // CUPS holds the job now: nothing may suspend before the caller saves it as submitted.
  notify("accepted", record);
  co_return Phase::submitted(cupsJob, now_());
}

Task<JobRecord::Phase> JobRunner::watch(const JobRecord& record, std::int32_t cupsJob, Date since) {
  auto ps = printSystem_;
  std::optional<QueuedJob> job = co_await offload([ps, cupsJob] { return ps->job(cupsJob); });
  auto problemOf = [ps, queue = record.queue] { return ps->printerProblem(queue); };
  if (!job)
    co_return Phase::finished(
        JobResult::failed("CUPS no longer has this print job. Check the printer before printing again."),
        std::nullopt);
  switch (job->phase) {
    case QueuedJob::Phase::completed:
      co_return Phase::finished(JobResult::done(), cupsJob);
    case QueuedJob::Phase::cancelled:
      co_return Phase::finished(
          JobResult::failed(messageOr(job->printerMessage, "The print job was cancelled in CUPS.")), cupsJob);
    case QueuedJob::Phase::aborted: {
      if (job->printerMessage && !job->printerMessage->empty())
        co_return Phase::finished(JobResult::failed(*job->printerMessage), cupsJob);
      std::optional<PrinterProblem> problem = co_await offload(problemOf);
      co_return Phase::finished(
          JobResult::failed(problem ? problem->text : std::string("The printer driver reported an error.")), cupsJob);
    }
    case QueuedJob::Phase::waiting:
    case QueuedJob::Phase::stopped:
    case QueuedJob::Phase::printing:
      break;
  }
  std::optional<PrinterProblem> problem = co_await offload(problemOf);
  if (!problem) problem = describePrinterProblem(false, {}, job->printerMessage);
  const Date now = now_();
  conditions_->observe(problem ? std::optional(problem->condition) : std::nullopt, record.id, now);

  const double deadline = timing_.startDeadline;
  if (secondsBetween(since, now) >= deadline && (job->phase != QueuedJob::Phase::printing || problem)) {
    const double minutes = std::trunc(deadline / 60);
    const long long whole = minutes > 1e15 ? 1'000'000'000'000'000LL : static_cast<long long>(minutes);
    std::string text = problem ? problem->text : std::string("The printer didn’t start printing.");
    text += " The job waited " + std::to_string(whole) + " minutes without printing, so it was cancelled.";
    co_return Phase::finished(JobResult::failed(std::move(text)), cupsJob);
  }
  co_return record.phase;
}

Task<JobRecord::Phase> JobRunner::report(const JobRecord& record, const JobResult& result) {
  co_await journal_->durable(record.id);
  const std::string id = record.id;
  try {
    co_await agent_->authorized<void>(
        [this, id, result](DeviceKey key) { return api_.report(result, id, std::move(key)); });
  } catch (const ServerError& error) {
    if (error.is<ServerError::JobUnavailable>()) co_return Phase::reported(result);
    if (auto* other = error.as<ServerError::Other>(); other && other->code == "invalid_body") {
      logAgentLine("the server refused the result of " + id + " as malformed (" +
                   other->message.value_or("no message") + "); not sending it again");
      co_return Phase::reported(result);
    }
    throw;
  }
  co_return Phase::reported(result);
}

}  // namespace orvane
