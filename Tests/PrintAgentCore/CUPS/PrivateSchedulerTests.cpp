// The print system against a cupsd of the test's own, which it may stop and restart without
// disturbing the shared scheduler that other test programs print through.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/CUPS/IPP.hpp"
#include "PrintAgentCore/CUPS/PPD.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/PDFWriter.hpp"
#include "Support/PrivateScheduler.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Runs the print system, the queue list and the PPD reader against a private cupsd that the tests
// stop, freeze with SIGSTOP, kill and restart, to check that an outage is told apart from a plain
// "not there". The fixture starts the scheduler before the test body. libcups keeps its chosen
// server per thread, so calls meant for this cupsd go through `scheduler.onServer` or a thread
// that has called cupsSetServer; others reach the computer's own scheduler. Tests that freeze
// cupsd use `finishesWithin` to bound the wait, and some shorten the exchange timeout with
// `ShortTimeout`. The path below is only checked for existence.
constexpr const char* kBackend = "/usr/lib/cups/backend/orvanetest";

// Replaces any existing file. The stream closes on return, so the text has been handed to the
// system before a submission opens the file.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using test::PrivateScheduler;

class PrivateSchedulerTests : public testing::Test {
 protected:
  // The default argument lets TEST_F build the fixture without arguments, while a derived fixture
  // can pass configuration on to its scheduler.
  explicit PrivateSchedulerTests(const std::string& configuration = "") : scheduler(configuration) {}

  void SetUp() override {
    if (!fs::exists(kBackend))
      GTEST_FAIL() << "the test backend is not installed: run the suite with rig/test (rig/setup.d/20-cups.sh)";
    if (geteuid() != 0) GTEST_FAIL() << "a private cupsd needs root: run the suite with rig/test";
    // A fatal failure inside start() would only leave start() itself; this wrapper makes it leave
    // SetUp too, and the test body is then skipped.
    ASSERT_NO_FATAL_FAILURE(scheduler.start());
  }

  // Polls up to 400 times with 25 ms between, about 10 seconds plus the time of the queries. An
  // absent job counts as not ended yet. On running out of time it returns `printing`, which no
  // caller expects, so the caller's comparison fails.
  QueuedJob::Phase waitUntilEnded(std::int32_t job) {
    for (int i = 0; i < 400; ++i) {
      auto state = scheduler.onServer([&] { return printSystem.job(job); });
      if (state && (state->phase == QueuedJob::Phase::completed || state->phase == QueuedJob::Phase::aborted ||
                    state->phase == QueuedJob::Phase::cancelled))
        return state->phase;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return QueuedJob::Phase::printing;
  }

  PrivateScheduler scheduler;
  // Is given no server address: the libcups server of the calling thread decides which cupsd it
  // talks to.
  CUPSPrintSystem printSystem;
};

TEST_F(PrivateSchedulerTests, NoQueuesIsAnEmptyListNotAFailure) {
  auto queues = scheduler.onServer([] { return CUPSPrinters::installedQueues(); });
  // An engaged but empty list means cupsd answered that it has no queues; an empty optional is the
  // result when cupsd cannot be reached.
  ASSERT_TRUE(queues.has_value());
  EXPECT_TRUE(queues->empty());
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.queue("anything"); }), std::nullopt);
}

TEST_F(PrivateSchedulerTests, CompletedJobIsFoundByItsTitleAfterTheSchedulerRestarted) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("restart-q"));
  fs::path pdf = scheduler.backendFolder() / "label.pdf";
  writeFile(pdf, test::pdfBytes({}));
  std::int32_t id = scheduler.onServer(
      [&] { return printSystem.submit(pdf.string(), "restart-q", "Order 1 [paj_restart-1] label", {}); });
  ASSERT_GT(id, 0);
  // The job has to end before the stop, since the test is about a finished job that the restarted
  // cupsd knows from its history.
  ASSERT_EQ(waitUntilEnded(id), QueuedJob::Phase::completed);

  // A restart leaves the finished job in the history without its attributes loaded.
  scheduler.stop();
  ASSERT_NO_FATAL_FAILURE(scheduler.start());
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.findJob("restart-q", "[paj_restart-1]"); }), id);
  // Differs from the submitted title in one digit, so a search that returned just any job of the
  // queue would fail here.
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.findJob("restart-q", "[paj_restart-2]"); }), std::nullopt);
  auto state = scheduler.onServer([&] { return printSystem.job(id); });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, QueuedJob::Phase::completed);
  EXPECT_TRUE(scheduler.onServer([&] { return printSystem.cancel(id, "restart-q"); }));
}

TEST_F(PrivateSchedulerTests, TitleSearchFindsAJobSubmittedUnderAnotherCUPSUserName) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("users-q"));
  fs::path pdf = scheduler.backendFolder() / "label.pdf";
  writeFile(pdf, test::pdfBytes({}));
  std::int32_t id = scheduler.onServer([&] {
    // libcups keeps the user name per thread, so it is set in the same callable that submits.
    cupsSetUser("orvane-earlier-name");
    return printSystem.submit(pdf.string(), "users-q", "Labelcrest label [paj_other-user]", {});
  });
  ASSERT_GT(id, 0);
  // Asked under this process's own user name (root here, whom cupsd shows every job's title).
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.findJob("users-q", "[paj_other-user]"); }), id);
}

// The system scheduler's PPD folder holds a queue of the same name with other papers.
TEST_F(PrivateSchedulerTests, APPDComesFromTheSchedulerTheClientTalksTo) {
  // This test also needs the shared scheduler, because `local` is a queue there and not on the
  // private one.
  ASSERT_EQ(test::cupsRigProblem(), "");
  test::BackendQueue local("same-name", test::cupsFixture("labels.ppd"));
  // Makes sure the trap is set: a reader that opened the local PPD file by queue name would find
  // this one and return the wrong papers.
  ASSERT_TRUE(fs::exists("/etc/cups/ppd/" + local.name() + ".ppd"));
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue(local.name(), test::cupsFixture("fixed.ppd").string()));

  auto theirs = scheduler.onServer([&] { return PPD::read(local.name()); });
  auto fixed = PPD::fromData(test::readFile(test::cupsFixture("fixed.ppd")));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(*theirs, fixed);
  EXPECT_TRUE(theirs->isAirPrint);
  // This computer's own scheduler still gives its own.
  auto ours = PPD::read(local.name());
  // Read on the test's own thread, where no server was chosen, so the same queue name leads to the
  // other PPD.
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, PPD::fromData(test::readFile(test::cupsFixture("labels.ppd"))));
}

TEST_F(PrivateSchedulerTests, DeletedQueueHoldsNoJobsRatherThanBeingAnOutage) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("gone-q"));
  // The -h option comes before -x so that the deletion goes to the private cupsd and not to the
  // system's.
  ASSERT_EQ(std::system(("lpadmin -h " + scheduler.address() + " -x gone-q").c_str()), 0);
  // cupsd is running and answers that the queue does not exist. That answer maps to an empty
  // result, whereas a stopped cupsd makes the same call throw CUPSUnavailable.
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.findJob("gone-q", "[x]"); }), std::nullopt);
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.queue("gone-q"); }), std::nullopt);
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.job(999999); }), std::nullopt);
  EXPECT_TRUE(scheduler.onServer([&] { return printSystem.cancel(999999, "gone-q"); }));
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.printerProblem("gone-q"); }), std::nullopt);
}

// One print system shared by workers that each run a different operation at the same time.
TEST_F(PrivateSchedulerTests, OperationsRunConcurrentlyOnWorkerThreads) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("busy-q"));
  fs::path pdf = scheduler.backendFolder() / "label.pdf";
  writeFile(pdf, test::pdfBytes({}));
  // Each round starts one submitter and one reader, so 12 threads share the print system, and each
  // reader makes up to 5 x 3 = 15 calls.
  constexpr int kWorkers = 6;
  std::vector<std::future<std::int32_t>> submitted;
  std::vector<std::future<bool>> readers;
  std::string server = scheduler.address();
  for (int w = 0; w < kWorkers; ++w) {
    // `w` is captured by value because the loop changes it while the thread runs. The other
    // captures are references to locals that outlive the threads.
    submitted.push_back(std::async(std::launch::async, [&, w] {
      cupsSetServer(server.c_str());
      return printSystem.submit(pdf.string(), "busy-q", "Label [paj_worker-" + std::to_string(w) + "]", {});
    }));
    readers.push_back(std::async(std::launch::async, [&] {
      cupsSetServer(server.c_str());
      bool ok = true;
      for (int i = 0; i < 5; ++i) {
        auto queue = printSystem.queue("busy-q");
        // The order of the && terms keeps an empty result from being dereferenced. Once `ok` is
        // false it stays false, and the two checks below skip their calls.
        ok = ok && queue && queue->name == "busy-q";
        ok = ok && !printSystem.printerProblem("busy-q");
        ok = ok && !printSystem.findJob("busy-q", "[paj_nobody]");
      }
      return ok;
    }));
  }
  std::vector<std::int32_t> ids;
  // get() rethrows what a worker threw, so a failed submission fails the test. The ids stay in
  // worker order, which lets ids[w] be matched with the title of worker w below.
  for (auto& f : submitted) ids.push_back(f.get());
  for (auto& f : readers) EXPECT_TRUE(f.get());
  for (int w = 0; w < kWorkers; ++w) {
    EXPECT_EQ(waitUntilEnded(ids[w]), QueuedJob::Phase::completed);
    EXPECT_EQ(scheduler.onServer([&] {
                return printSystem.findJob("busy-q", "[paj_worker-" + std::to_string(w) + "]");
              }),
              ids[w]);
  }
}

TEST_F(PrivateSchedulerTests, StoppedSchedulerIsUnavailableAndNamesNoProblem) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("down-q"));
  fs::path pdf = scheduler.backendFolder() / "label.pdf";
  writeFile(pdf, test::pdfBytes({}));
  // Stopped only after the queue and the PDF exist, so the submission below fails for want of a
  // scheduler and not of a file.
  scheduler.stop();

  scheduler.onServer([&] {
    EXPECT_THROW(printSystem.job(1), CUPSUnavailable);
    EXPECT_THROW(printSystem.cancel(1, "down-q"), CUPSUnavailable);
    EXPECT_THROW(printSystem.findJob("down-q", "[x]"), CUPSUnavailable);
    EXPECT_THROW(printSystem.queue("down-q"), CUPSUnavailable);
    // Here an outage looks the same as a printer without problems, unlike the calls above, which
    // throw. For installedQueues the empty optional does differ from an empty list.
    EXPECT_EQ(printSystem.printerProblem("down-q"), std::nullopt);
    EXPECT_EQ(CUPSPrinters::installedQueues(), std::nullopt);
    EXPECT_THROW(printSystem.submit(pdf.string(), "down-q", "t", {}), CUPSUnavailable);
    return 0;
  });
}

// Runs `fn` on a thread whose libcups server is the scheduler's and waits up to `limit` for it.
// A call that is still blocked then is reported, and the scheduler is continued so that the
// thread can end.
template <class F>
bool finishesWithin(PrivateScheduler& scheduler, std::chrono::seconds limit, F fn) {
  std::string server = scheduler.address();
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The lambda refers to locals of this function, which is sound because the thread is joined
  // before the return. `fn` has to catch its own exceptions: one that left the thread would end
  // the whole program.
  std::thread worker([&, server] {
    cupsSetServer(server.c_str());
    fn();
    done.set_value();
  });
  bool inTime = finished.wait_for(limit) == std::future_status::ready;
  // Must come before the join: a call stuck on a stopped cupsd might not return, and the join
  // would then wait with it. The result stays false even if the call finishes after this.
  if (!inTime) scheduler.signal(SIGCONT);
  worker.join();
  return inTime;
}

// The exchange timeout for one test.
struct ShortTimeout {
  // The old value is read in the initialiser list, before the body sets the new one. Tests create
  // this on their own thread while the exchanges run on another, so they rely on the timeout being
  // shared between threads.
  explicit ShortTimeout(std::chrono::milliseconds t) : saved(IPP::timeout()) { IPP::setTimeout(t); }
  // Restores the value on an early return from a failed ASSERT as well, so later tests are not
  // left with the short timeout.
  ~ShortTimeout() { IPP::setTimeout(saved); }
  std::chrono::milliseconds saved;
};

TEST_F(PrivateSchedulerTests, AConnectionBrokenDuringTheUploadIsUnavailableNotARefusal) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("upload-q"));
  fs::path pdf = scheduler.backendFolder() / "large.pdf";
  // Far more than the socket buffers hold: the upload is still under way when cupsd goes.
  writeFile(pdf, test::pdfBytes({}) + "%" + std::string(48 << 20, 'x') + "\n");
  // The kernel still takes connections and fills the socket buffers for a stopped process, but
  // nothing is read. The 48 MiB upload (48 << 20 = 50,331,648 bytes) therefore stalls part of the
  // way.
  scheduler.signal(SIGSTOP);
  std::string outcome;
  bool inTime = finishesWithin(scheduler, std::chrono::seconds(60), [&] {
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // SIGKILL also ends a stopped process. By then the upload has had 400 ms to start, so the
      // connection breaks in the middle of it.
      scheduler.signal(SIGKILL);
    });
    try {
      // The three outcomes are kept apart as text, so a failed comparison shows whether the job
      // was accepted or refused, and with what message.
      printSystem.submit(pdf.string(), "upload-q", "Labelcrest label [paj_upload]", {});
      outcome = "a job number";
    } catch (const CUPSUnavailable&) {
      outcome = "unavailable";
    } catch (const PrintSubmitError& e) {
      outcome = "refused: " + e.message;
    }
    // Needed before the lambda returns, because destroying a thread that is still joinable ends
    // the program.
    stopper.join();
  });
  EXPECT_TRUE(inTime);
  EXPECT_EQ(outcome, "unavailable");
}

TEST_F(PrivateSchedulerTests, AHungSchedulerFailsEveryExchangeOnceItsWaitRunsOut) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("hung-q"));
  fs::path pdf = scheduler.backendFolder() / "label.pdf";
  writeFile(pdf, test::pdfBytes({}));
  // If each of the seven calls below waits out one timeout, that is 7 x 300 ms = 2.1 seconds, far
  // under the 60 second limit.
  ShortTimeout timeout(std::chrono::milliseconds(300));
  scheduler.signal(SIGSTOP);
  bool inTime = finishesWithin(scheduler, std::chrono::seconds(60), [&] {
    EXPECT_THROW(printSystem.job(1), CUPSUnavailable);
    EXPECT_THROW(printSystem.cancel(1, "hung-q"), CUPSUnavailable);
    EXPECT_THROW(printSystem.findJob("hung-q", "[x]"), CUPSUnavailable);
    EXPECT_THROW(printSystem.queue("hung-q"), CUPSUnavailable);
    EXPECT_THROW(printSystem.submit(pdf.string(), "hung-q", "Labelcrest label [paj_hung]", {}), CUPSUnavailable);
    EXPECT_EQ(printSystem.printerProblem("hung-q"), std::nullopt);
    EXPECT_EQ(CUPSPrinters::installedQueues(), std::nullopt);
  });
  EXPECT_TRUE(inTime) << "a CUPS call waited for a hung cupsd without end";

  // Once cupsd answers again the same thread's next calls go through.
  scheduler.signal(SIGCONT);
  // The 300 ms timeout is still in force, so the resumed cupsd has to answer each exchange within
  // it.
  EXPECT_TRUE(finishesWithin(scheduler, std::chrono::seconds(60), [&] {
    auto queue = printSystem.queue("hung-q");
    EXPECT_TRUE(queue && queue->name == "hung-q");
    EXPECT_EQ(printSystem.findJob("hung-q", "[paj_nothing]"), std::nullopt);
  }));
}

// cupsd stopped while the document is on its way: the whole request sits in its socket, and
// once it goes on it may answer a search on another connection before it has read that request
// and made the job.
TEST_F(PrivateSchedulerTests, ASearchAfterASubmissionThatMetSilenceWaitsForThatSubmissionsAnswer) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("frozen-q"));
  fs::path pdf = scheduler.backendFolder() / "label.pdf";
  // The padding follows a "%", which makes it a PDF comment. At 1 << 20 = 1,048,576 bytes it is
  // far smaller than the upload that is meant to stall.
  writeFile(pdf, test::pdfBytes({}) + "%" + std::string(1 << 20, 'x') + "\n");
  ShortTimeout timeout(std::chrono::milliseconds(1000));
  scheduler.signal(SIGSTOP);
  bool unavailable = false;
  ASSERT_TRUE(finishesWithin(scheduler, std::chrono::seconds(60), [&] {
    try {
      printSystem.submit(pdf.string(), "frozen-q", "Labelcrest label [paj_frozen]", {});
    } catch (const CUPSUnavailable&) {
      unavailable = true;
    }
  }));
  // The error says only that no answer came in time. The request may still turn into a job once
  // cupsd goes on, as the search below shows.
  EXPECT_TRUE(unavailable);
  scheduler.signal(SIGCONT);

  // Unavailable while that answer is owed; never "no such job".
  std::optional<std::int32_t> found;
  bool answeredNothing = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A found job or an empty answer ends the loop; CUPSUnavailable leaves both flags unset and
  // leads to another try after 10 ms. The deadline keeps a search that stays unavailable from
  // looping on.
  while (!found && !answeredNothing && std::chrono::steady_clock::now() < end) {
    scheduler.onServer([&] {
      try {
        found = printSystem.findJob("frozen-q", "[paj_frozen]");
        answeredNothing = !found;
      } catch (const CUPSUnavailable&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return 0;
    });
  }
  EXPECT_FALSE(answeredNothing) << "the search answered before cupsd had read the submission";
  // Also fails when the 20 seconds ran out with nothing but CUPSUnavailable, a case that the check
  // above lets pass.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(waitUntilEnded(*found), QueuedJob::Phase::completed);
}

// An administrator may keep more history than cupsd's default 500 jobs.
class LongHistoryTests : public PrivateSchedulerTests {
 protected:
  // In cupsd's configuration a MaxJobs of 0 means no limit, which the 540 held jobs and the one
  // after them need.
  LongHistoryTests() : PrivateSchedulerTests("MaxJobs 0") {}
};

TEST_F(LongHistoryTests, TitleSearchFindsTheJobAcceptedLastBehindMoreThan500Others) {
  ASSERT_NO_FATAL_FAILURE(scheduler.addQueue("history-q"));
  fs::path pdf = scheduler.backendFolder() / "label.pdf";
  writeFile(pdf, test::pdfBytes({}));
  // Held jobs stay in the queue's history without printing; the ordinary client makes them.
  std::string command = "seq 1 540 | xargs -P 8 -I{} lp -h " + scheduler.address() +
                        " -d history-q -H hold -t 'Labelcrest label [paj_old-{}]' " + pdf.string() + " >/dev/null";
  // xargs returns a non-zero status if any lp fails, so 0 means that all 540 submissions were
  // accepted.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::int32_t newest =
      scheduler.onServer([&] { return printSystem.submit(pdf.string(), "history-q", "Labelcrest label [paj_newest]", {}); });
  ASSERT_GT(newest, 0);

  EXPECT_EQ(scheduler.onServer([&] { return printSystem.findJob("history-q", "[paj_newest]"); }), newest);
  // Eight lp processes run at once, so job numbers need not follow the title numbers; only the
  // presence of a match is checked.
  EXPECT_TRUE(scheduler.onServer([&] { return printSystem.findJob("history-q", "[paj_old-17]"); }).has_value());
  // With 541 jobs in the history, a title that none of them has must still give a definite "no
  // such job" and not an error.
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.findJob("history-q", "[paj_never]"); }), std::nullopt);

  // Minutes later cupsd has unloaded the finished job, as a restart does at once.
  ASSERT_EQ(waitUntilEnded(newest), QueuedJob::Phase::completed);
  scheduler.stop();
  ASSERT_NO_FATAL_FAILURE(scheduler.start());
  // The job is now a finished one behind 540 held ones, and its title has to be found although
  // cupsd has just restarted.
  EXPECT_EQ(scheduler.onServer([&] { return printSystem.findJob("history-q", "[paj_newest]"); }), newest);
}

}  // namespace
}  // namespace orvane
