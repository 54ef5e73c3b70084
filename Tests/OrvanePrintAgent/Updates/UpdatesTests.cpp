/*
 * Checks that an update's install callback is held back while a job prints, and that the runner
 * takes no new jobs meanwhile. SetUp brings job 1 to Submitted; a test then hands a callback to
 * the delegate, ends the CUPS job with finishPrinting, and looks at whether the callback ran and
 * whether the runner takes jobs. An abort or a failed cycle drops the callback and opens the
 * runner again, while a cycle without an error leaves the wait alone. The last test needs no
 * runner and covers bundles without a usable feed setting.
 */
#include "OrvanePrintAgent/Updates.hpp"
#include "PrintAgentCore/Flavor.hpp"
#include "SoftwareUpdate/UpdateFixture.hpp"
#include "Support/RunnerFixture.hpp"

namespace orvane::test {
namespace {

using Phase = JobRecord::Phase;

// A runner printing one job whose CUPS job stays printing until the test ends it, and the update
// delegate over it. The delegate's updater reads a real feed that offers nothing newer, so its
// own cycles never disturb the wait; the tests call the callbacks as the updater would.
class UpdatesTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    for (int n : {1, 2}) {
      server.answer("POST jobs/" + jobID(n) + "/claim", {200, R"({"alreadyClaimed":false})"});
      server.answer("GET jobs/" + jobID(n) + "/pdf", {200, "%PDF-1.4 label"});
      server.answer("POST jobs/" + jobID(n) + "/result", {200, R"({"ok":true})"});
    }
    // A submitted job starts out as printing, so job 1 stays unsettled until finishPrinting
    // changes its phase.
    cups->initialPhase = QueuedJob::Phase::printing;
    pair();
    makeRunner();
    server.answerOnce("GET jobs?wait=25", {200, offersBody({jobID(1)})});
    loop = spawnTask(io.get_executor(), runner->run());
    // Without this wait a test could call finishPrinting before CUPS has a job to end. If the
    // assertion fails, gtest skips the test body but still runs TearDown, where resetting an empty
    // pointer does no harm.
    ASSERT_TRUE(runUntil(io, clock, [&] {
      auto r = record(jobID(1));
      return r && std::holds_alternative<Phase::Submitted>(r->phase.value);
    }));

    feed.setArchive("old");
    // 0.1.0 is below the current version 1.0.0, so the feed is valid but offers no update. The
    // length 3 and the signature both match the archive "old".
    feed.setFeed(feedDocument(key, "0.1.0", feed.archiveURL(), 3, key.sign("old")));
    UpdaterOptions options;
    options.executor = io.get_executor();
    options.feedURL = feed.feedURL();
    options.publicKey = key.publicKey();
    options.currentVersion = "1.0.0";
    options.layout = InstallLayout{installRoot.path() / "lib", installRoot.path() / "bin" / "prog", "prog"};
    options.caFile = Certificates::shared().caFile.string();
    updates = std::make_unique<Updates>(runner, options, "Orvane Print Agent", [](Updates::Dialog) {});
  }

  void TearDown() override {
    // Updates was built on the runner and on io's executor, so it goes before the base fixture is
    // taken down.
    updates.reset();
    RunnerTest::TearDown();
  }

  void finishPrinting() { cups->setJob(100, QueuedJob::Phase::completed); }
  bool settled(int n) {
    auto r = record(jobID(n));
    return r && r->isSettled();
  }

  SigningKey key;
  FeedServer feed;
  TemporaryFolder installRoot;
  std::unique_ptr<Updates> updates;
  // Only passed to the callbacks; the feed itself never lists 2.0.0.
  UpdateItem item{"2.0.0", "https://updates.example/2.0.0.tar.gz", 10};
};

TEST_F(UpdatesTest, AnInstallWaitsForThePrintingJobAndTakesNoNewOneMeanwhile) {
  EXPECT_TRUE(updates->controller().updater().automaticallyChecksForUpdates());
  EXPECT_TRUE(updates->controller().updater().automaticallyDownloadsUpdates());
  int installs = 0;
  bool settledWhenRun = false;
  EXPECT_TRUE(updates->willInstallUpdateOnQuit(item, [&] {
    ++installs;
    // Read inside the callback, because a check made after it could not tell an install that ran
    // just before the job settled from one that ran after.
    settledWhenRun = settled(1);
  }));
  EXPECT_FALSE(runner->takingJobs());
  // Job 2 is on offer during the whole wait, so a runner that went on polling would take it and
  // leave a record.
  server.answerOnce("GET jobs?wait=25", {200, offersBody({jobID(2)})});
  const auto polls = server.to("GET jobs?wait=25").size();

  runSeconds(10 * 60);
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(record(jobID(2)));
  EXPECT_EQ(cups->submitted(), 1u);
  // At most the poll that was already out when the install was asked for.
  EXPECT_LE(server.to("GET jobs?wait=25").size(), polls + 1);

  finishPrinting();
  ASSERT_TRUE(runUntil(io, clock, [&] { return installs > 0; }, std::chrono::minutes(1)));
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(settledWhenRun);
  // Running the callback does not open the runner again: job 2 stays untaken, and a further minute
  // brings no second call.
  EXPECT_FALSE(runner->takingJobs());
  runSeconds(60);
  EXPECT_EQ(installs, 1);
  EXPECT_FALSE(record(jobID(2)));
}

struct EndCase {
  const char* name;
  std::function<void(Updates&)> end;
};

class UpdatesEndTest : public UpdatesTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(UpdatesEndTest, CancelsTheWaitAndJobsAreTakenAgain) {
  int installs = 0;
  updates->willInstallUpdateOnQuit(item, [&] { ++installs; });
  runSeconds(30);
  GetParam().end(*updates);
  EXPECT_TRUE(runner->takingJobs());
  // The offer is queued only after the wait was ended, so a record for job 2 shows that polling
  // really started again, beyond what takingJobs reports.
  server.answerOnce("GET jobs?wait=25", {200, offersBody({jobID(2)})});
  finishPrinting();
  ASSERT_TRUE(runUntil(io, clock, [&] { return settled(1) && record(jobID(2)).has_value(); }, std::chrono::minutes(5)));
  // Job 1 is settled by now, which would have released a callback still being held; the extra
  // minute would catch a late one.
  runSeconds(60);
  EXPECT_EQ(installs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    AnAbortOrAFailedCycle, UpdatesEndTest,
    ::testing::Values(
        EndCase{"abort", [](Updates& u) { u.didAbort(UpdateError(UpdateError::Kind::downloadFailed, "broke off")); }},
        EndCase{"failedCycle",
                [](Updates& u) { u.didFinishUpdateCycle(UpdateError(UpdateError::Kind::feedUnreachable, "no route")); }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(UpdatesTest, ACycleThatEndsWithoutAnErrorLeavesTheWaitInPlace) {
  int installs = 0;
  updates->willInstallUpdateOnQuit(item, [&] { ++installs; });
  updates->didFinishUpdateCycle(std::nullopt);
  EXPECT_FALSE(runner->takingJobs());
  runSeconds(60);
  EXPECT_EQ(installs, 0);
  finishPrinting();
  ASSERT_TRUE(runUntil(io, clock, [&] { return installs > 0; }, std::chrono::minutes(1)));
}

TEST_F(UpdatesTest, ASecondRequestReplacesTheWaitingOne) {
  std::vector<std::string> ran;
  updates->willInstallUpdateOnQuit(item, [&] { ran.push_back("install"); });
  runSeconds(10);
  // The second request comes through the other callback, so both share one waiting slot. The list
  // must equal exactly "relaunch": the first callback is dropped, and the second runs once.
  EXPECT_TRUE(updates->shouldPostponeRelaunch(item, [&] { ran.push_back("relaunch"); }));
  EXPECT_FALSE(runner->takingJobs());
  finishPrinting();
  ASSERT_TRUE(runUntil(io, clock, [&] { return !ran.empty(); }, std::chrono::minutes(1)));
  runSeconds(60);
  EXPECT_EQ(ran, std::vector<std::string>{"relaunch"});
}

TEST(UpdatesForBundle, ABuildWithoutAnUpdateFeedHasNoUpdates) {
  asio::io_context io;
  EXPECT_EQ(Updates::forBundle(Bundle(JSON::object()), AppIdentity::of(Bundle(JSON::object())), nullptr, io.get_executor(), [] {}), nullptr);
  // Here the feed key is present but holds the number 1, and the result is null just as with no
  // key.
  EXPECT_EQ(Updates::forBundle(Bundle(JSON{{"OPAUpdateFeedURL", 1}}), AppIdentity::of(Bundle(JSON::object())), nullptr, io.get_executor(), [] {}), nullptr);
}

}  // namespace
}  // namespace orvane::test
