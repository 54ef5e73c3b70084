/*
 * Debounces printer observations per job and sends each settled report through a coroutine that
 * retries. observe() updates the job's watch and starts a delivery when a settled report is unsent
 * and none is running; a running delivery reads the watch again each round, so it picks up later
 * reports itself. senderID ties a delivery to its watch, which lets forget(), resume() and
 * stopAll() drop a watch while its delivery is still suspended.
 */
#include "PrintAgentCore/Jobs/PrinterConditions.hpp"

#include <asio/this_coro.hpp>

#include "PrintAgentCore/API/ServerError.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"

namespace orvane {
namespace {

// refuse ends the reports of one job, serverLacksRoute those of all jobs; retry sends again after
// a pause.
enum class Effect { refuse, serverLacksRoute, retry };

// Unrecognised failures count as retry, so only the answers singled out here stop a job's reports.
Effect effectOf(std::exception_ptr failure) {
  if (auto* error = failureAs<ServerError>(failure)) {
    if (error->is<ServerError::JobUnavailable>()) return Effect::refuse;
    if (error->is<ServerError::Other>()) {
      auto code = error->otherCode();
      if (code == "invalid_body" || code == "payload_too_large") return Effect::refuse;
      if (code == "route_not_found") return Effect::serverLacksRoute;
    }
    return Effect::retry;
  }
  if (auto* error = failureAs<Agent::KeyError>(failure))
    return error->kind == Agent::KeyError::Kind::notPaired ? Effect::refuse : Effect::retry;
  return Effect::retry;
}

}  // namespace

std::shared_ptr<PrinterConditions> PrinterConditions::create(asio::any_io_executor executor, JobRunner::Timing timing,
                                                             Send send, MonotonicClock& clock) {
  return std::shared_ptr<PrinterConditions>(new PrinterConditions(std::move(executor), timing, std::move(send), clock));
}

PrinterConditions::PrinterConditions(asio::any_io_executor executor, JobRunner::Timing timing, Send send,
                                     MonotonicClock& clock)
    : executor_(std::move(executor)), timing_(timing), send_(std::move(send)), clock_(clock) {}

bool PrinterConditions::isDelivering(const std::string& job) const {
  auto it = watches_.find(job);
  return it != watches_.end() && it->second.senderID != 0;
}

void PrinterConditions::observe(std::optional<PrinterCondition> condition, const std::string& job, Date at) {
  if (serverLacksRoute_) return;
  const Report report{condition};
  Watch watch;
  if (auto it = watches_.find(job); it != watches_.end()) {
    if (it->second.refused) return;
    watch = it->second;
  } else {
    // A new watch counts "no condition" as already sent, so a printer that is fine from the start
    // causes no report.
    watch.settled = Report{};
  }
  if (watch.settled && *watch.settled == report) {
    watch.seen.reset();
  } else if (watch.seen && watch.seen->report == report) {
    const double settle =
        report.condition == PrinterCondition::offline ? timing_.offlineConditionSettle : timing_.conditionSettle;
    // No timer runs: a report settles only on an observation. With a settle time of 5 s, a
    // condition seen at 0 s and 3 s settles at 6 s; a different one at 4 s would restart the
    // count.
    if (secondsBetween(watch.seen->since, at) >= settle) {
      watch.settled = report;
      watch.sent = false;
      watch.seen.reset();
    }
  } else {
    watch.seen = Candidate{report, at};
  }
  watches_[job] = watch;
  if (!watch.sent && watch.senderID == 0) deliver(job);
}

void PrinterConditions::forget(const std::string& job) {
  auto it = watches_.find(job);
  if (it == watches_.end()) return;
  TaskHandle sender = it->second.sender;
  // The entry goes before the cancel, so the delivery finds no watch of its own and changes
  // nothing more.
  watches_.erase(it);
  sender.cancel();
}

void PrinterConditions::resume(const std::string& job) {
  if (auto it = watches_.find(job); it != watches_.end()) it->second.sender.cancel();
  // With nothing settled, even "no condition" has to settle and is then sent. This also lifts an
  // earlier refusal.
  watches_[job] = Watch{std::nullopt, true, std::nullopt, TaskHandle(), 0, false};
}

void PrinterConditions::deliver(const std::string& job) {
  const std::uint64_t id = nextSenderID_++;
  Watch& watch = watches_.at(job);
  watch.senderID = id;
  watch.sender = spawnTask(executor_, delivery(shared_from_this(), job, id));
}

void PrinterConditions::stopAll() {
  for (auto& [job, watch] : watches_) watch.sender.cancel();
  watches_.clear();
}

Task<void> PrinterConditions::delivery(std::shared_ptr<PrinterConditions> self, std::string job, std::uint64_t id) {
  // Only this delivery's own watch counts: a forgotten and re-made watch has a sender of its own.
  auto ownWatch = [this, &job, id]() -> Watch* {
    auto it = watches_.find(job);
    return it != watches_.end() && it->second.senderID == id ? &it->second : nullptr;
  };
  for (;;) {
    const bool cancelled = ORVANE_TASK_CANCELLED();
    Watch* watch = ownWatch();
    if (!watch || watch->sent || !watch->settled || cancelled) break;
    const Report report = *watch->settled;

    auto [failure] = co_await asTuple(send_(report.condition, job));
    if (!failure) {
      // The watch may have changed during the send. If another report has settled, sent stays
      // false and the next round sends that one.
      if (Watch* now = ownWatch(); now && now->settled == report) now->sent = true;
      continue;
    }
    const Effect effect = effectOf(failure);
    if (effect == Effect::refuse) {
      if (Watch* now = ownWatch()) now->refused = true;
      break;
    }
    if (effect == Effect::serverLacksRoute) {
      logAgentLine("the server doesn't take printer conditions; not sending them until the app restarts");
      serverLacksRoute_ = true;
      stopAll();
      co_return;
    }
    try {
      co_await clock_.sleepFor(timing_.retryDelay);
    } catch (...) {
      // A cancelled pause ends the delivery at the next check.
    }
  }
  // Back to 0, so that observe() can start a delivery for the next settled report.
  if (Watch* watch = ownWatch()) {
    watch->sender = TaskHandle();
    watch->senderID = 0;
  }
}

}  // namespace orvane
