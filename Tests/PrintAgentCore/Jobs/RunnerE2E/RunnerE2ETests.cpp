// The real runner against a store server on 127.0.0.1 and the real cupsd with the test backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/CUPS/IPP.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/JobIDs.hpp"
#include "Support/MemoryPairingStore.hpp"
#include "Support/PrivateScheduler.hpp"
#include "Support/StoreStub.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane::test {
namespace {

// The backend leaves one PDF per job it receives, even while held, so this count is the number of
// prints started.
int jobFiles(const BackendQueue& queue) {
  int n = 0;
  for (auto& entry : std::filesystem::directory_iterator(queue.folder()))
    if (entry.path().extension() == ".pdf") ++n;
  return n;
}

class RunnerE2E : public ::testing::Test {
 protected:
  TemporaryFolder temporary;
  std::filesystem::path folder = temporary.path();
  StoreStub store;
  std::string pdf;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a rig that isn't ready shows
    // up as its own message.
    ASSERT_EQ(cupsRigProblem(), "");
    pdf = readFile(makePDF(288, 432));
    store.setPDF(pdf);
  }
};

// The runner in this process, on real time with short pauses.
class InProcess : public RunnerE2E {
 protected:
  asio::io_context io;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<JobJournal> journal;
  std::shared_ptr<JobRunner> runner;
  TaskHandle loop;

  void start(JobRunner::Timing timing, std::size_t maxDocumentBytes = kMaxDocumentAnswerBytes,
             std::shared_ptr<PrintSystem> printSystem = std::make_shared<CUPSPrintSystem>()) {
    agent = Agent::create(io.get_executor(),
                          PrintAgentAPI(store.baseURL(), "1.0", curlTransport({.caFile = "", .allowHTTP = true}),
                                        maxDocumentBytes),
                          pairedStore("key-E2E"), std::chrono::hours(1),
                          [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); });
    agent->start();
    journal = std::make_shared<JobJournal>(folder / "jobs.json", systemNow);
    runner = JobRunner::create(agent, agent->api(), std::move(printSystem), journal, folder / "spool", timing);
    loop = spawnTask(io.get_executor(), runner->run());
  }
  bool drive(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      io.run_for(std::chrono::milliseconds(20));
      if (done()) return true;
    }
    return done();
  }
  void TearDown() override {
    loop.cancel();
    drive([&] { return !loop.isRunning() && runner->runningCount() == 0; }, std::chrono::seconds(10));
    runner.reset();
    agent.reset();
    RunnerE2E::TearDown();
  }
  static JobRunner::Timing fast() {
    JobRunner::Timing t;
    t.checkInterval = std::chrono::milliseconds(100);
    t.retryDelay = std::chrono::milliseconds(200);
    t.repeatOfferDelay = std::chrono::milliseconds(100);
    t.conditionSettle = 0.5;
    return t;
  }
};

TEST_F(InProcess, AnOfferIsClaimedPrintedWatchedAndReportedOnce) {
  BackendQueue queue("runner");
  start(fast());
  const std::string id = jobID(1);
  store.offer({id}, queue.name());
  // The store has the result before the runner has noted that in its journal. Waiting for the
  // running count to reach 0 as well lets the journal checks below see the final phase.
  ASSERT_TRUE(drive([&] { return !store.results(id).empty() && runner->runningCount() == 0; }));

  auto claims = store.claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].nonce, runner->claimNonce());
  ASSERT_EQ(store.results(id).size(), 1u);
  EXPECT_EQ(store.results(id)[0], JSON({{"outcome", "done"}}));

  auto record = journal->records().at(id);
  ASSERT_TRUE(std::holds_alternative<JobRecord::Phase::Reported>(record.phase.value));
  EXPECT_TRUE(record.settledAt);
  EXPECT_EQ(jobFiles(queue), 1);
  // The backend got the very PDF the server handed out, under the job's title.
  for (auto& entry : std::filesystem::directory_iterator(queue.folder()))
    if (entry.path().extension() == ".pdf") {
      EXPECT_EQ(readFile(entry.path()), pdf);
      // Drops the four characters in front of the CUPS job number in the file name.
      const int cupsJob = std::stoi(entry.path().stem().string().substr(4));
      EXPECT_EQ(queue.jobArguments(cupsJob).at(0), "Labelcrest label [" + id + "]");
    }
  EXPECT_TRUE(!std::filesystem::exists(folder / "spool") || std::filesystem::is_empty(folder / "spool"));
}

TEST_F(InProcess, ALabelPastTheDownloadCapFailsOnceAndIsNotFetchedAgain) {
  BackendQueue queue("large");
  store.setPDF(pdf + "%" + std::string(96 * 1024, 'x') + "\n");
  start(fast(), 64 * 1024);
  const std::string id = jobID(4);
  store.offer({id}, queue.name());
  ASSERT_TRUE(drive([&] { return !store.results(id).empty() && runner->runningCount() == 0; }, std::chrono::seconds(10)));
  // Time for a repeat to show, at the 0.2 s retry delay.
  drive([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(store.results(id),
            std::vector<JSON>{JSON({{"outcome", "failed"},
                                    {"message", "The label is too large to print: its PDF is over 64 KB, the most "
                                                "this computer takes."}})});
  EXPECT_EQ(store.downloads(id), 1);
  EXPECT_EQ(jobFiles(queue), 0);
  EXPECT_EQ(journal->records().at(id).phase.name(), std::string("reported"));
}

// The product's print system on a worker whose libcups talks to a private cupsd; the scheduler
// can be stopped right as a label goes to it.
class OnPrivateScheduler : public PrintSystem {
  template <class F>
  auto on(F fn) {
    // The pool's threads serve the other tests' system scheduler too.
    cupsSetServer(server_.c_str());
    struct Back {
      ~Back() { cupsSetServer(nullptr); }
    } back;
    return fn();
  }

 public:
  explicit OnPrivateScheduler(PrivateScheduler& scheduler) : scheduler_(scheduler), server_(scheduler.address()) {}
  std::atomic<bool> stopAtSubmit{false};
  std::atomic<bool> stopped{false};
  // While set, the next search continues the stopped scheduler just before it goes out.
  std::atomic<bool> continueAtSearch{false};
  std::atomic<bool> continued{false};

  std::int32_t submit(const std::string& file, const std::string& queue, const std::string& title,
                      const JobOptions& options) override {
    return on([&] {
      if (stopAtSubmit.exchange(false)) {
        scheduler_.signal(SIGSTOP);
        stopped = true;
      }
      return cups_.submit(file, queue, title, options);
    });
  }
  std::optional<QueuedJob> job(std::int32_t n) override { return on([&] { return cups_.job(n); }); }
  bool cancel(std::int32_t n, const std::string& queue) override { return on([&] { return cups_.cancel(n, queue); }); }
  std::optional<std::int32_t> findJob(const std::string& queue, const std::string& text) override {
    return on([&] {
      if (continueAtSearch.exchange(false)) {
        scheduler_.signal(SIGCONT);
        continued = true;
      }
      return cups_.findJob(queue, text);
    });
  }
  std::optional<CUPSQueue> queue(const std::string& name) override { return on([&] { return cups_.queue(name); }); }
  std::optional<PrinterProblem> printerProblem(const std::string& queue) override {
    return on([&] { return cups_.printerProblem(queue); });
  }

 private:
  PrivateScheduler& scheduler_;
  std::string server_;
  CUPSPrintSystem cups_;
};

// cupsd stopped while the label's document is on its way, and going on once the submission has
// met the silence limit: CUPS then makes the job from the request in its socket, maybe after it
// has answered the next title search.
TEST_F(InProcess, ACUPSStoppedDuringTheUploadPrintsTheLabelOnce) {
  ASSERT_EQ(geteuid(), 0u) << "a private cupsd needs root: run the suite with rig/test";
  PrivateScheduler scheduler;
  ASSERT_NO_FATAL_FAILURE(scheduler.start());
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("frozen"));
  const auto savedTimeout = IPP::timeout();
  IPP::setTimeout(std::chrono::milliseconds(1000));
  struct Restore {
    std::chrono::milliseconds timeout;
    ~Restore() { IPP::setTimeout(timeout); }
  } restore{savedTimeout};
  store.setPDF(pdf + "%" + std::string(1 << 20, 'x') + "\n");
  auto printSystem = std::make_shared<OnPrivateScheduler>(scheduler);
  printSystem->stopAtSubmit = true;
  start(fast(), kMaxDocumentAnswerBytes, printSystem);
  const std::string id = jobID(5);
  store.offer({id}, "frozen");

  std::optional<std::chrono::steady_clock::time_point> stoppedAt;
  const bool reported = drive(
      [&] {
        if (printSystem->stopped && !stoppedAt) stoppedAt = std::chrono::steady_clock::now();
        // Armed here; the search it continues comes only after the submission met its silence.
        if (stoppedAt && std::chrono::steady_clock::now() - *stoppedAt > std::chrono::milliseconds(1500))
          printSystem->continueAtSearch = !printSystem->continued;
        return !store.results(id).empty() && runner->runningCount() == 0;
      },
      std::chrono::seconds(40));
  if (!printSystem->continued) scheduler.signal(SIGCONT);
  ASSERT_TRUE(stoppedAt.has_value());
  ASSERT_TRUE(printSystem->continued);
  ASSERT_TRUE(reported);
  drive([] { return false; }, std::chrono::seconds(1));

  int printed = 0;
  for (auto& entry : std::filesystem::directory_iterator(scheduler.backendFolder()))
    if (entry.path().extension() == ".pdf") ++printed;
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(store.results(id), std::vector<JSON>{JSON({{"outcome", "done"}})});
}

TEST_F(InProcess, OutOfPaperIsReportedOnceSettledAndItsEndAsNull) {
  BackendQueue queue("paper");
  // A job of someone else holds the printer, which reports that it ran out of paper.
  queue.setStateReasons({"+media-empty-error"});
  queue.hold(true);
  const std::string other = (folder / "other.pdf").string();
  std::ofstream(other, std::ios::binary) << pdf;
  ASSERT_EQ(shell("lp -d " + queue.name() + " " + other), 0);
  // The other job must already occupy the backend, or ours could be printed first and never wait
  // behind it.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(queue.folder() / "hold") && jobFiles(queue) == 1; }));

  start(fast());
  const std::string id = jobID(2);
  store.offer({id}, queue.name());
  ASSERT_TRUE(drive([&] { return !store.conditions(id).empty(); }));
  // Exactly one entry, although the runner looks every 100 ms while the paper stays out.
  EXPECT_EQ(store.conditions(id), std::vector<JSON>{"out_of_paper"});

  // Paper is back when our job starts; it then prints for a while with no problem.
  queue.setStateReasons({"-media-empty-error"});
  // Three seconds of printing outlast the half second of settling, which leaves time to report the
  // end of the condition before the job is done.
  queue.setDelay(3);
  queue.hold(false);
  ASSERT_TRUE(drive([&] { return store.conditions(id).size() >= 2; }));
  EXPECT_EQ(store.conditions(id), (std::vector<JSON>{"out_of_paper", nullptr}));
  ASSERT_TRUE(drive([&] { return !store.results(id).empty(); }));
  EXPECT_EQ(store.results(id)[0], JSON({{"outcome", "done"}}));
}

// The runner in a child process (Tests/Harness) that the test kills at a fixed point of a job.
// With a read-only journal the first process journals nothing; the second then knows nothing of
// the job and takes the server's new offer of it, once the first one's claim lapsed.
struct KillCase {
  const char* name;
  const char* point;
  bool readOnlyJournal = false;
};

// The support folder on a read-only file system whose "spool" is writable, until `writable()`.
class ReadOnlySupportFolder {
 public:
  explicit ReadOnlySupportFolder(const std::filesystem::path& base) : path_(base / "support") {
    std::filesystem::create_directories(path_);
    std::filesystem::create_directories(base / "spool-disk");
    std::string out;
    const std::string p = "'" + path_.string() + "'";
    if (shell("mount -t tmpfs -o size=16m tmpfs " + p + " && mkdir " + p + "/spool && mount --bind '" +
                  (base / "spool-disk").string() + "' " + p + "/spool && mount -o remount,ro " + p,
              &out) != 0)
      throw std::runtime_error("could not mount a read-only support folder (the test needs root): " + out);
  }
  ~ReadOnlySupportFolder() { shell("umount '" + path_.string() + "/spool'; umount '" + path_.string() + "'"); }
  void writable() {
    std::string out;
    if (shell("mount -o remount,rw '" + path_.string() + "'", &out) != 0)
      throw std::runtime_error("could not make the support folder writable: " + out);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class KilledAndRestarted : public RunnerE2E, public ::testing::WithParamInterface<KillCase> {
 protected:
  struct Child {
    pid_t pid = -1;
    int out = -1;
  };
  std::filesystem::path home = folder;  // the harness's support folder

  Child launch(const std::string& queue, const std::string& killAt) {
    // Close-on-exec: the child keeps only its standard output on the pipe.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    test::SpawnOptions options;
    options.environment["ORVANE_HARNESS_STOP_AT"] = killAt.empty() ? std::nullopt : std::optional<std::string>(killAt);
    options.output = fds[1];
    pid_t pid = test::spawnProcess({ORVANE_RUNNER_HARNESS, store.baseURL(), home.string(), queue}, options);
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      throw std::runtime_error("the runner harness could not be started");
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return {pid, fds[0]};
  }
  // Waits for the child to write `line` (it then stands still at that point).
  bool waitForLine(const Child& child, const std::string& line) {
    std::string seen;
    return waitUntil(
        [&] {
          char buffer[256];
          ssize_t n;
          while ((n = read(child.out, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
          return seen.find(line + "\n") != std::string::npos;
        },
        std::chrono::seconds(30));
  }
  void kill9(Child& child) {
    if (child.pid <= 0) return;
    kill(child.pid, SIGKILL);
    test::waitForExit(child.pid);
    close(child.out);
    child.pid = -1;
  }
};

TEST_P(KilledAndRestarted, PrintsAndReportsExactlyOnce) {
  BackendQueue queue("crash");
  const std::string id = jobID(3);
  std::optional<ReadOnlySupportFolder> readOnly;
  if (GetParam().readOnlyJournal) {
    readOnly.emplace(folder);
    home = readOnly->path();
  }
  Child first = launch(queue.name(), GetParam().point);
  store.offer({id}, queue.name());
  ASSERT_TRUE(waitForLine(first, std::string("at ") + GetParam().point));
  kill9(first);

  if (readOnly) readOnly->writable();
  Child second = launch(queue.name(), "");
  if (readOnly) {
    // After the killed process's last poll has ended, which would take the offer with it.
    ASSERT_TRUE(waitForLine(second, "running"));
    std::this_thread::sleep_for(store.hold * 2);
    store.lapseClaims();
    store.offer({id}, queue.name());
  }
  const bool reported = waitUntil([&] { return !store.results(id).empty(); }, std::chrono::seconds(60));
  // Give a second print or report the chance to show before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  kill9(second);
  ASSERT_TRUE(reported);
  EXPECT_EQ(jobFiles(queue), 1);
  EXPECT_EQ(store.results(id), std::vector<JSON>{JSON({{"outcome", "done"}})});
  auto journal = JobJournal(home / "jobs.json", systemNow).records();
  EXPECT_EQ(journal.at(id).phase, JobRecord::Phase::reported(JobResult::done()));
}

INSTANTIATE_TEST_SUITE_P(Points, KilledAndRestarted,
                         ::testing::Values(KillCase{"claimed", "saved claimed"}, KillCase{"accepted", "accepted"},
                                           KillCase{"submitted", "saved submitted"},
                                           KillCase{"finished", "saved finished"},
                                           KillCase{"acceptedWithAReadOnlyJournal", "accepted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::test
