/*
 * Takes a JobRunner through the lives of its jobs without a cupsd, a network or a keyring. A test
 * sets the fields of FakePrintSystem and the answers of the ScriptedServer to choose what the
 * runner meets, then reads back the submissions, the cancels and the journal records. SetUp()
 * prepares the folder, the default answers and the agent; seed() has to come before makeRunner(),
 * which opens the journal file that seed() wrote. The run helpers turn the one io_context against
 * the VirtualClock, while print system calls come from pool threads, so a held submit() waits in
 * real time.
 */
#pragma once
// A job runner on virtual time with a scripted store server and a print system in memory.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/PrintSystem.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"
#include "PrintAgentCore/Jobs/PrinterConditions.hpp"
#include "Support/JobIDs.hpp"
#include "Support/JournalSaves.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ScriptedServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane::test {

// Called from the blocking pool: everything behind one lock.
class FakePrintSystem : public PrintSystem {
 public:
  struct Submission {
    std::string file, queue, title;
    JobOptions options;
    std::string bytes;  // what the spool file held at submission
  };
  // Guards the plain fields below; the two atomics are outside it because submit() uses them after
  // unlocking.
  mutable std::mutex mutex;
  std::vector<Submission> submissions;
  std::map<std::int32_t, std::optional<QueuedJob>> jobs;  // state answered by job()
  std::map<std::string, std::int32_t> existingTitles;     // jobs already in CUPS by title
  std::optional<PrinterProblem> problem;
  std::vector<std::int32_t> cancels;
  // What cancel() returns. The job's entry in jobs stays as it was, so a test moves it on with
  // setJob().
  bool cancelAnswer = true;
  bool unavailable = false;                 // every call but printerProblem throws CUPSUnavailable
  std::optional<std::string> refuseSubmit;  // PrintSubmitError message
  bool knowsQueue = true;
  // Counts only while forgetsQueueAfter is set: with 2, the first two calls find the queue and the
  // third clears knowsQueue for good.
  int queueCalls = 0;
  std::optional<int> forgetsQueueAfter;  // queue() answers none once it has answered this often
  // Fails submit() alone, so that the other calls still answer.
  bool unavailableOnSubmit = false;
  QueuedJob::Phase initialPhase = QueuedJob::Phase::completed;  // state of a newly submitted job
  std::int32_t nextJob = 100;
  int findCalls = 0;
  std::atomic<bool> holdSubmit{false};  // while set, submit() waits after CUPS "accepted" the job
  // Set by submit() and not cleared by it; a test that waits for a second submission has to clear
  // it first.
  std::atomic<bool> inSubmit{false};

  std::int32_t submit(const std::string& file, const std::string& queue, const std::string& title,
                      const JobOptions& options) override {
    std::unique_lock lock(mutex);
    // Both refusals come before anything is recorded, so a failed submission uses up no job number
    // and leaves no title for findJob().
    if (unavailable || unavailableOnSubmit) throw CUPSUnavailable();
    if (refuseSubmit) throw PrintSubmitError(*refuseSubmit);
    // Read now, because the spool file may be gone when the test looks. A file that cannot be
    // opened gives empty bytes, not an error.
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    submissions.push_back({file, queue, title, options, bytes});
    std::int32_t n = nextJob++;
    jobs[n] = QueuedJob{initialPhase, std::nullopt};
    // A title submitted twice keeps the later number only.
    existingTitles[title] = n;
    // Unlocked before the hold, so that job(), findJob() and the test can already see the job
    // while its submission has not returned. The thread stays here until the test clears
    // holdSubmit.
    lock.unlock();
    inSubmit = true;
    while (holdSubmit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n;
  }
  std::optional<QueuedJob> job(std::int32_t cupsJob) override {
    std::lock_guard lock(mutex);
    if (unavailable) throw CUPSUnavailable();
    auto it = jobs.find(cupsJob);
    // A number that was never entered and one entered as nullopt give the same answer.
    return it == jobs.end() ? std::nullopt : it->second;
  }
  bool cancel(std::int32_t cupsJob, const std::string&) override {
    std::lock_guard lock(mutex);
    if (unavailable) throw CUPSUnavailable();
    cancels.push_back(cupsJob);
    return cancelAnswer;
  }
  std::optional<std::int32_t> findJob(const std::string&, const std::string& text) override {
    std::lock_guard lock(mutex);
    // Counted before the check below, so calls that throw are included.
    ++findCalls;
    if (unavailable) throw CUPSUnavailable();
    // Goes by title order, not by job number, when several titles contain the text.
    for (auto& [title, n] : existingTitles)
      if (title.find(text) != std::string::npos) return n;
    return std::nullopt;
  }
  std::optional<CUPSQueue> queue(const std::string& name) override {
    std::lock_guard lock(mutex);
    if (unavailable) throw CUPSUnavailable();
    if (forgetsQueueAfter && queueCalls++ >= *forgetsQueueAfter) knowsQueue = false;
    if (!knowsQueue) return std::nullopt;
    CUPSQueue q;
    q.name = name;
    return q;
  }
  std::optional<PrinterProblem> printerProblem(const std::string&) override {
    std::lock_guard lock(mutex);
    return problem;
  }

  void setJob(std::int32_t n, QueuedJob::Phase phase, std::optional<std::string> message = std::nullopt) {
    std::lock_guard lock(mutex);
    jobs[n] = QueuedJob{phase, std::move(message)};
  }
  std::size_t submitted() const {
    std::lock_guard lock(mutex);
    return submissions.size();
  }
};

using Answer = ScriptedAnswer;

inline JobOffer offer(const std::string& id, PaperChoice paper = PaperChoice::printerDefault()) {
  return JobOffer{id, {"Label_Printer", "Label Printer"}, paper};
}

// The poll answer for these ids, on the same printer as offer(). `extra` is raw JSON put last in
// the array, for entries that offer() cannot express: no ids and an extra of {"id":5} give
// {"jobs":[{"id":5}]}.
inline std::string offersBody(const std::vector<std::string>& ids, const std::string& extra = "") {
  std::string body = R"({"jobs":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ",";
    body += R"({"id":")" + ids[i] + R"(","printer":{"queue":"Label_Printer","name":"Label Printer"},"paper":null})";
  }
  if (!extra.empty()) body += (ids.empty() ? "" : ",") + extra;
  return body + "]}";
}

class RunnerTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the agent, the runner and the task handle that
  // work on it.
  asio::io_context io;
  VirtualClock clock;
  ScriptedServer server{clock};
  std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
  std::shared_ptr<FakePrintSystem> cups = std::make_shared<FakePrintSystem>();
  std::filesystem::path folder;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<JobJournal> journal;
  std::shared_ptr<JobRunner> runner;
  JobRunner::Timing timing;
  LogCapture log;
  TaskHandle loop;  // the runner's run(), when a test starts it

  void SetUp() override {
    // The process id keeps test processes running side by side apart, the counter the tests within
    // one: the third test of process 4711 gets runner-test-4711-2.
    folder = std::filesystem::temp_directory_path() /
             ("runner-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    server.answer("POST heartbeat", {200, R"({"updateRequired":false})"});
    server.answer("PUT printers", {200, R"({"ok":true})"});
    server.answer("GET jobs?wait=25", {200, R"({"jobs":[])", false, std::chrono::seconds(25)});
    agent = Agent::create(
        io.get_executor(), PrintAgentAPI("https://store.test", "1.0", server.transport()), store,
        std::chrono::hours(1000), [] { return std::optional<std::vector<CUPSQueue>>{}; }, clock);
  }

  void TearDown() override {
    // Job tasks hold the runner and the agent: end them before the io_context goes. A run()
    // that sees its cancellation cancels every job task.
    if (runner) {
      runner->stopTakingJobs();
      // A test that never started run() has none to cancel, so one is started here for that
      // purpose alone.
      if (!loop) loop = spawnTask(io.get_executor(), runner->run());
      runFor(io, clock, std::chrono::milliseconds(0));
      loop.cancel();
      runUntil(
          io, clock, [&] { return !loop.isRunning() && runner->runningCount() == 0; }, std::chrono::minutes(1));
    }
    runner.reset();
    agent.reset();
    journal.reset();
    // Lets work that the resets left on the io_context finish before the folder is removed.
    runFor(io, clock, std::chrono::seconds(1));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  void pair() {
    // In place before the agent starts, so that its first load finds the pairing.
    store->record = PairingRecord::paired(DeviceKey("key-A"), "Store A", "a.example", std::nullopt);
    startAndLoad(io, clock, *agent);
  }

  std::filesystem::path spool() const { return folder / "spool"; }

  // A runner over the journal file as it stands now.
  void makeRunner() {
    journal = std::make_shared<JobJournal>(folder / "jobs.json", clock.wall());
    runner = JobRunner::create(agent, agent->api(), cups, journal, spool(), timing, clock.wall(), clock);
  }

  // A record received `age` seconds ago in `phase`, saved before the runner exists.
  JobRecord seed(const std::string& id, JobRecord::Phase phase, double age = 0,
                 PaperChoice paper = PaperChoice::printerDefault()) {
    // A journal object of its own, gone on return; saveNow() has written the file by then.
    JobJournal before(folder / "jobs.json", clock.wall());
    JobRecord record(offer(id, paper),
                     clock.wallNow() - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(age)));
    record.phase = std::move(phase);
    saveNow(before, record);
    return record;
  }

  // A copy, so that a test can keep it while the journal changes. Needs makeRunner() first.
  std::optional<JobRecord> record(const std::string& id) const {
    const JobRecord* found = journal->find(id);
    if (!found) return std::nullopt;
    return *found;
  }

  // Runs until the record settles or `limit` of virtual time passes.
  bool runUntilSettled(const std::string& id, MonotonicClock::Duration limit = std::chrono::hours(2)) {
    return runUntil(
        io, clock,
        [&] {
          // A settled record is not enough: the runner must also have stopped following the job.
          // An id without a record runs to the limit.
          auto r = record(id);
          return r && r->isSettled() && !runner->isFollowing(id);
        },
        limit);
  }

  // The condition is never met, so the whole time passes.
  void runSeconds(double s) {
    runUntil(
        io, clock, [] { return false; }, secondsDuration(s));
  }
};

}  // namespace orvane::test
