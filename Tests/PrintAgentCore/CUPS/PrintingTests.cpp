// Printing for real through the shared cupsd: test-backend queues prove what arrived.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Phase = QueuedJob::Phase;
using test::BackendQueue;


// Prints small PDFs through cupsd queues whose backend the test steers, and compares what
// CUPSPrintSystem reports with what the backend received. A typical test creates a BackendQueue,
// submits through the shared `cups` object and follows the returned id with `phase` and `reaches`,
// which poll because cupsd works on jobs in its own time. Where a test wants to observe a job in
// the backend, it must hold the backend before the job can start and release it afterwards. Titles
// carry a tag and the process id, so a search can single out one job of this run.
class Printing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::cupsRigProblem(), "");
    // Read as PDF points, 72 to the inch, 288 x 432 is 4 x 6 inches, the size that the media
    // option in the submit test names.
    pdf = test::makePDF(288, 432);
  }
  void TearDown() override {
    std::error_code ignored;
    // The whole parent folder goes, so makePDF must give the file a folder of its own. TearDown
    // also runs after a failed SetUp, when the path is still empty.
    if (!pdf.empty()) fs::remove_all(pdf.parent_path(), ignored);
  }
  std::string title(const std::string& tag) { return "Labelcrest label [paj_" + tag + "-" + std::to_string(getpid()) + "]"; }
  std::optional<Phase> phase(std::int32_t id) {
    auto job = cups.job(id);
    return job ? std::optional(job->phase) : std::nullopt;
  }
  // An absent job gives an empty optional, which equals no phase, so polling simply goes on until
  // waitUntil gives up.
  bool reaches(std::int32_t id, Phase wanted) {
    return test::waitUntil([&] { return phase(id) == wanted; });
  }

  CUPSPrintSystem cups;
  fs::path pdf;
};

TEST_F(Printing, SubmittedBytesAndOptionsReachTheBackend) {
  BackendQueue queue("submit");
  // The document-format entry says plain text although the file is a PDF; the backend is still
  // expected to receive the exact PDF bytes.
  JobOptions options = {{"print-scaling", "none"}, {"media", "na_index-4x6_4x6in"}, {"document-format", "text/plain"}};
  std::int32_t id = cups.submit(pdf.string(), queue.name(), title("submit"), options);
  ASSERT_GT(id, 0);
  auto received = queue.waitForJobFile(id);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, test::readFile(pdf));
  auto args = queue.jobArguments(id);
  // Fatal on a wrong count, because the checks below index up to args[3], the option string.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], title("submit"));
  EXPECT_NE(args[3].find("print-scaling=none"), std::string::npos) << args[3];
  EXPECT_NE(args[3].find("media=na_index-4x6_4x6in"), std::string::npos) << args[3];
  EXPECT_TRUE(reaches(id, Phase::completed));
  EXPECT_TRUE(fs::exists(pdf)) << "the file is the caller's to remove";
}

TEST_F(Printing, JobPhasesFromWaitingToPrintingToCompleted) {
  BackendQueue queue("phases");
  // A disabled queue still accepts jobs but starts none, which pins the job in the waiting phase.
  // The hold is set before cupsenable, or the job could finish before its printing phase is seen.
  ASSERT_EQ(test::shell("cupsdisable " + queue.name()), 0);
  queue.hold(true);
  queue.setMessage("Printing label 1 of 1");
  std::int32_t id = cups.submit(pdf.string(), queue.name(), title("phases"), {});
  EXPECT_EQ(cups.job(id), (QueuedJob{Phase::waiting, std::nullopt}));
  ASSERT_EQ(test::shell("cupsenable " + queue.name()), 0);
  ASSERT_TRUE(queue.waitForStart(id));
  EXPECT_TRUE(test::waitUntil([&] {
    auto job = cups.job(id);
    return job && job->phase == Phase::printing && job->printerMessage == "Printing label 1 of 1";
  }));
  queue.hold(false);
  EXPECT_TRUE(reaches(id, Phase::completed));
}

TEST_F(Printing, BackendFailureAbortsTheJob) {
  // The policy matters: under retry-job or stop-printer CUPS would keep the failed job in the
  // queue instead of ending it.
  BackendQueue queue("abort", test::cupsFixture("labels.ppd"), test::ErrorPolicy::abortJob);
  queue.setExitCode(1);
  std::int32_t id = cups.submit(pdf.string(), queue.name(), title("abort"), {});
  EXPECT_TRUE(test::waitUntil([&] {
    auto p = phase(id);
    return p == Phase::aborted || p == Phase::cancelled;
  }));
}

TEST_F(Printing, FindJobByAPieceOfItsTitleInAnyStateAmongEveryUsersJobs) {
  BackendQueue queue("find");
  std::int32_t id = cups.submit(pdf.string(), queue.name(), title("find") + " for order 7", {});
  ASSERT_TRUE(reaches(id, Phase::completed));
  // cupsd soon unloads a finished job from memory; the search must see its title all the same.
  for (int i = 0; i < 20; ++i) {
    // Twenty rounds of 100 ms cover about two seconds. The message gives the time slept so far: a
    // miss at i = 7 reads "after 700 ms".
    ASSERT_EQ(cups.findJob(queue.name(), "[paj_find-" + std::to_string(getpid()) + "]"), id) << "after " << i * 100 << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(cups.findJob(queue.name(), "label [paj_find"), id);
  // The search is case-sensitive: the same tag in capitals must not match.
  EXPECT_EQ(cups.findJob(queue.name(), "[PAJ_FIND-" + std::to_string(getpid()) + "]"), std::nullopt);
  EXPECT_EQ(cups.findJob(queue.name(), "[paj_missing]"), std::nullopt);

  // Every user's jobs are searched: a job submitted under another user name is found too (cupsd
  // shows its title to root, who runs this test).
  fs::permissions(pdf.parent_path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Here lp opens the file as nobody, who needs read permission on it and, from the line above,
  // the right to pass through its folder.
  fs::permissions(pdf, fs::perms::owner_all | fs::perms::others_read);
  std::string out;
  ASSERT_EQ(test::shell("runuser -u nobody -- lp -d " + queue.name() + " -t '" + title("other") + "' " + pdf.string(), &out), 0)
      << out;
  // lp prints the request id as queue name, hyphen, number. For "request id is Q-12 (1 file(s))"
  // the text after "Q-" starts with "12", and stoi stops at the space.
  std::string other = out.substr(out.find(queue.name() + "-") + queue.name().size() + 1);
  std::int32_t otherID = std::stoi(other);
  ASSERT_TRUE(reaches(otherID, Phase::completed));
  EXPECT_EQ(cups.findJob(queue.name(), title("other")), otherID);
  EXPECT_EQ(cups.findJob(queue.name(), "[paj_find-" + std::to_string(getpid()) + "]"), id);
}

TEST_F(Printing, CancelIsTrueOnlyOnceTheJobHasEnded) {
  BackendQueue queue("cancel");
  // A job held in the queue is cancelled at once.
  std::int32_t held = cups.submit(pdf.string(), queue.name(), title("held"), {{"job-hold-until", "indefinite"}});
  EXPECT_EQ(phase(held), Phase::waiting);
  EXPECT_TRUE(cups.cancel(held, queue.name()));
  EXPECT_EQ(phase(held), Phase::cancelled);

  // A job in the backend: cupsd reports it cancelled as soon as it took the cancel, even while
  // the backend has not let go of it yet.
  queue.hold(true);
  std::int32_t busy = cups.submit(pdf.string(), queue.name(), title("busy"), {});
  ASSERT_TRUE(queue.waitForStart(busy));
  EXPECT_EQ(phase(busy), Phase::printing);
  EXPECT_TRUE(cups.cancel(busy, queue.name()));
  EXPECT_EQ(phase(busy), Phase::cancelled);
  // A queue prints one job at a time, so the backend must be released or the next job would wait
  // behind this one.
  queue.hold(false);

  // Already completed: CUPS refuses the cancel, the job has ended all the same.
  std::int32_t done = cups.submit(pdf.string(), queue.name(), title("done"), {});
  // The job must have completed first; a cancel that came sooner would really cancel it and the
  // phase check below would fail.
  ASSERT_TRUE(reaches(done, Phase::completed));
  EXPECT_TRUE(cups.cancel(done, queue.name()));
  EXPECT_EQ(phase(done), Phase::completed);
}

TEST_F(Printing, RefusedSubmissionsCarryCUPSText) {
  BackendQueue queue("reject");
  ASSERT_EQ(test::shell("cupsreject -r 'closed for the test' " + queue.name()), 0);
  try {
    cups.submit(pdf.string(), queue.name(), title("reject"), {});
    // A non-fatal failure, so the missing-queue and odd-name cases below still run.
    ADD_FAILURE() << "a rejecting queue took the job";
  } catch (const PrintSubmitError& e) {
    EXPECT_NE(e.message.find("not accepting jobs"), std::string::npos) << e.message;
  }
  try {
    cups.submit(pdf.string(), "orvane-test-no-such-queue", title("missing"), {});
    ADD_FAILURE() << "a missing queue took the job";
  } catch (const PrintSubmitError& e) {
    EXPECT_FALSE(e.message.empty());
  }
  // Characters that no queue name holds cannot reach another resource.
  EXPECT_THROW(cups.submit(pdf.string(), "../admin?x", title("path"), {}), PrintSubmitError);
}

TEST_F(Printing, UnknownJobIsAbsentAndCancelsAsEnded) {
  EXPECT_EQ(cups.job(2000000000), std::nullopt);
  EXPECT_TRUE(cups.cancel(2000000000, "orvane-test-no-such-queue"));
}

TEST_F(Printing, PrinterProblemsFromTheRealQueue) {
  struct Case {
    std::vector<std::string> reasons;
    PrinterCondition condition;
  };
  // The last case lists a supply warning before a jam error and expects the jam, so the first
  // reason listed does not simply win.
  const std::vector<Case> cases = {
      {{"+media-empty-error"}, PrinterCondition::outOfPaper},
      {{"+cover-open-error"}, PrinterCondition::coverOpen},
      {{"+offline-report"}, PrinterCondition::offline},
      {{"+marker-supply-empty-warning", "+media-jam-error"}, PrinterCondition::paperJam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasons.back());
    BackendQueue queue("problem");
    // Shows that the queue starts without a problem, so the one found later comes from the reasons
    // set below.
    EXPECT_EQ(cups.printerProblem(queue.name()), std::nullopt);
    queue.setStateReasons(c.reasons);
    queue.hold(true);
    std::int32_t id = cups.submit(pdf.string(), queue.name(), title("problem"), {});
    ASSERT_TRUE(queue.waitForStart(id));
    // Declared outside the lambda so that a failed wait can print the last problem seen.
    std::optional<PrinterProblem> problem;
    EXPECT_TRUE(test::waitUntil([&] {
      problem = cups.printerProblem(queue.name());
      return problem && problem->condition == c.condition;
    })) << (problem ? problem->text : "no problem");
    queue.hold(false);
  }

  BackendQueue paused("paused");
  ASSERT_EQ(test::shell("cupsdisable -r 'paused for the test' " + paused.name()), 0);
  // The text is the print system's own wording; the reason given to cupsdisable does not appear in
  // it.
  EXPECT_EQ(cups.printerProblem(paused.name()),
            (PrinterProblem{PrinterCondition::paused,
                            "The printer is paused in CUPS (Settings > Printers)."}));
  EXPECT_EQ(cups.printerProblem("orvane-test-no-such-queue"), std::nullopt);
}

}  // namespace
}  // namespace orvane
