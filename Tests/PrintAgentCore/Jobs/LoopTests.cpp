#include <set>

#include "Support/RunnerFixture.hpp"

namespace orvane::test {
namespace {

using Phase = JobRecord::Phase;
const std::string kPoll = "GET jobs?wait=25";
const Answer kClaimed{200, R"({"alreadyClaimed":false})"};

class LoopTest : public RunnerTest {
 protected:
  // Set by the completion callback, so it tells a loop that has really ended from one that was
  // merely asked to cancel.
  bool loopEnded = false;

  // Seed records before calling this, because the loop picks up unsettled ones when it starts. The
  // callback also runs after a cancel, so cancellation too has to end run() without an exception.
  void startLoop() {
    makeRunner();
    loop = spawnTask(io.get_executor(), runner->run(), [this](std::exception_ptr e) {
      EXPECT_FALSE(e) << "run() never throws";
      loopEnded = true;
    });
  }
};

TEST_F(LoopTest, ANewRunnerStartsIdleWithTheDefaultTimingAndItsOwnNonce) {
  const JobRunner::Timing t;
  EXPECT_EQ(t.checkInterval, std::chrono::seconds(2));
  EXPECT_EQ(t.startDeadline, 600);
  EXPECT_EQ(t.retryDelay, std::chrono::seconds(5));
  EXPECT_EQ(t.repeatOfferDelay, std::chrono::seconds(2));
  EXPECT_EQ(t.pollReplacedDelay, std::chrono::seconds(5));
  EXPECT_EQ(t.refusedDelay, std::chrono::seconds(60));
  EXPECT_EQ(t.serverWindow, 2100);
  EXPECT_EQ(t.conditionSettle, 5);
  EXPECT_EQ(t.offlineConditionSettle, 15);

  makeRunner();
  // Both runners share agent, journal and spool, so a differing nonce can only come from the
  // runner itself.
  auto second = JobRunner::create(agent, agent->api(), cups, journal, spool(), timing);
  for (auto* r : {runner.get(), second.get()}) {
    EXPECT_TRUE(r->takingJobs());
    EXPECT_EQ(r->runningCount(), 0u);
    const std::string& nonce = r->claimNonce();
    // 36 characters with dashes at 8, 13, 18 and 23 and a 4 at index 14 is the text form of a
    // version 4 UUID. The size is asserted first because the indexing below relies on it.
    ASSERT_EQ(nonce.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(nonce[i], '-');
    EXPECT_EQ(nonce[14], '4');
  }
  EXPECT_NE(runner->claimNonce(), second->claimNonce());
  // Without a clock of its own the runner takes the system's: a record an hour old on the
  // virtual clock (which runs in 2027) is still in the future for the system's.
  seed(jobID(1), Phase::claiming(), 3600);
  journal = std::make_shared<JobJournal>(folder / "jobs.json", clock.wall());
  // At an hour old a claiming record no longer counts as printing, hence false. With a receipt
  // time still ahead it has not aged at all, hence true.
  EXPECT_FALSE(
      JobRunner::create(agent, agent->api(), cups, journal, spool(), timing, clock.wall(), clock)->isPrinting());
  EXPECT_TRUE(JobRunner::create(agent, agent->api(), cups, journal, spool(), timing)->isPrinting());
}

// One row of the pacing table: the answer to the first poll and the virtual second at which the
// second poll must follow. knownOffer seeds job 1 as already reported, which turns its offer into
// a repeat.
struct PaceCase {
  const char* name;
  Answer first;
  double secondPollAt;
  bool knownOffer = false;
};

class PollPacing : public LoopTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(PollPacing, PausesByOutcome) {
  const PaceCase& c = GetParam();
  pair();
  server.answer("POST jobs/" + jobID(1) + "/claim", kClaimed);
  // Keeps a taken job from getting any further, so only the loop's own pace is measured.
  cups->unavailable = true;
  if (c.knownOffer) seed(jobID(1), Phase::reported(JobResult::done()));
  server.answerOnce(kPoll, c.first);
  startLoop();
  // The limit must exceed the longest pause in the table, which is 60 seconds.
  runUntil(
      io, clock, [&] { return server.to(kPoll).size() >= 2; }, std::chrono::minutes(5));
  auto times = server.timesOf(kPoll);
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[0], 0);
  EXPECT_EQ(times[1], c.secondPollAt);
}

// An empty answer or a newly taken job leads straight to the next poll. Offers that yield nothing
// new wait 2 seconds, or the same answer could come back in a tight circle. The 403 and 426
// refusals wait 60, other failures 5. The malformed ID has 35 characters after its prefix where 36
// are needed, so it counts as nothing taken.
INSTANTIATE_TEST_SUITE_P(
    Table, PollPacing,
    ::testing::Values(PaceCase{"emptyAnswer", {200, R"({"jobs":[]})"}, 0},
                      PaceCase{"allKnown", {200, offersBody({jobID(1)})}, 2, true},
                      PaceCase{"onlyUnreadable", {200, offersBody({}, R"({"id":7})")}, 2},
                      PaceCase{"malformedID", {200, offersBody({"paj_00000000-0000-4000-8000-00000000001"})}, 2},
                      PaceCase{"taken", {200, offersBody({jobID(1)})}, 0},
                      PaceCase{"osprelInactive", errorAnswer(403, "osprel_inactive"), 60},
                      PaceCase{"updateRequired", errorAnswer(426, "update_required"), 60},
                      PaceCase{"pollReplaced", errorAnswer(409, "poll_replaced"), 5},
                      PaceCase{"rateLimited", {429, R"({"ok":false})"}, 5}, PaceCase{"unreachable", {0, "", true}, 5},
                      PaceCase{"serverFault", {500, "oops"}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, UnreadableOffersAreCountedInOneLogLine) {
  pair();
  server.answerOnce(kPoll, {200, offersBody({}, R"({"id":7},{"id":8,"printer":{}})")});
  startLoop();
  runUntil(io, clock, [&] { return server.to(kPoll).size() >= 2; });
  EXPECT_EQ(log.count("Orvane Print Agent: skipped 2 job(s) this version can't read; not printing them"), 1u);
}

TEST_F(LoopTest, UnpairedSendsNothingAndTriesAgainEvery5Seconds) {
  startLoop();
  runSeconds(60);
  EXPECT_TRUE(server.requests.empty());
  // Tries fall at 0, 5, and so on up to 60. Pairing at 60.5 puts the next one at 65, strictly
  // after pairing and inside the 5 seconds allowed.
  clock.advance(std::chrono::milliseconds(500));  // between two tries
  pair();
  const double pairedAt = clock.elapsed();
  runUntil(
      io, clock, [&] { return !server.to(kPoll).empty(); }, std::chrono::seconds(10));
  ASSERT_EQ(server.to(kPoll).size(), 1u);
  EXPECT_GT(server.timesOf(kPoll)[0], pairedAt);
  EXPECT_LE(server.timesOf(kPoll)[0], pairedAt + 5);
}

TEST_F(LoopTest, NotTakingJobsIdlesUntilResumed) {
  pair();
  makeRunner();
  // Stopped before run() starts, so that even the very first poll is held back; startLoop() would
  // leave no room for this.
  runner->stopTakingJobs();
  loop = spawnTask(io.get_executor(), runner->run());
  runSeconds(30);
  EXPECT_TRUE(server.to(kPoll).empty());
  clock.advance(std::chrono::milliseconds(300));
  runner->resumeTakingJobs();
  const double resumedAt = clock.elapsed();
  runUntil(
      io, clock, [&] { return !server.to(kPoll).empty(); }, std::chrono::seconds(10));
  ASSERT_FALSE(server.to(kPoll).empty());
  EXPECT_LE(server.timesOf(kPoll)[0], resumedAt + 2);
}

TEST_F(LoopTest, CancellingTheLoopCancelsItsJobsAndPollsNoMore) {
  pair();
  cups->unavailable = true;  // the job waits between retries
  seed(jobID(1), Phase::claimed());
  // Given for every poll, so the loop sits in its 5 second pause when the cancel arrives.
  server.answer(kPoll, errorAnswer(409, "poll_replaced"));
  startLoop();
  runSeconds(2);
  ASSERT_EQ(runner->runningCount(), 1u);
  const std::size_t polls = server.to(kPoll).size();
  loop.cancel();
  // About 3 seconds of the pause are left, so a limit of 1 second passes only if cancelling cuts
  // the wait short.
  runUntil(
      io, clock, [&] { return loopEnded && runner->runningCount() == 0; }, std::chrono::seconds(1));
  EXPECT_TRUE(loopEnded);
  EXPECT_EQ(runner->runningCount(), 0u);
  // Long enough for about twelve more polls at the 5 second pace, had the loop survived.
  runSeconds(60);
  EXPECT_EQ(server.to(kPoll).size(), polls);
}

TEST_F(LoopTest, IntakeTakesEachNewOfferOnce) {
  pair();
  cups->unavailable = true;
  const std::string dropped = jobID(1), known = jobID(2), fresh = jobID(3);
  server.answer("POST jobs/" + dropped + "/claim", {200, R"({"alreadyClaimed":true})"});
  server.answer("POST jobs/" + fresh + "/claim", kClaimed);
  seed(dropped, Phase::dropped(), 600);
  seed(known, Phase::finished(JobResult::done(), 3), 0);
  makeRunner();
  runner->stopTakingJobs();
  // While stopped, an offer is neither counted nor written to the journal, so it can still be
  // taken later.
  EXPECT_EQ(runner->receive({offer(fresh)}), 0);
  EXPECT_FALSE(record(fresh));
  runner->resumeTakingJobs();

  const std::string shortID = "paj_00000000-0000-4000-8000-00000000000";  // 35 characters after paj_
  // Two of the five are taken: fresh once despite its duplicate, and dropped, which may be tried
  // again. The known job is already finished and the short ID is malformed.
  EXPECT_EQ(runner->receive({offer(fresh), offer(fresh), offer(known), offer(dropped), offer(shortID)}), 2);
  EXPECT_EQ(runner->runningCount(), 2u);
  EXPECT_FALSE(record(shortID));
  auto again = record(dropped);
  EXPECT_EQ(again->phase, Phase::claiming());
  // The receipt time restarts with the new attempt; the old one, 600 seconds back, would make the
  // record look older than it is.
  EXPECT_EQ(again->receivedAt, clock.wallNow());
  EXPECT_FALSE(again->settledAt);
  EXPECT_TRUE(runner->isFresh(dropped));
  // Fresh, so an "already claimed" answer means another copy has it.
  runSeconds(1);
  EXPECT_EQ(record(dropped)->phase, Phase::dropped());
  EXPECT_EQ(log.count("with this pairing"), 1u);
  EXPECT_EQ(server.to("POST jobs/" + fresh + "/claim").size(), 1u);
}

TEST_F(LoopTest, AnAnswersOffersReachTheDiskInOneWriteBeforeAnyClaim) {
  pair();
  cups->unavailable = true;
  const std::vector<std::string> ids = {jobID(1), jobID(2), jobID(3)};
  // Claim answers take a second, so no claim can complete and add a journal write before the count
  // is checked.
  for (const auto& id : ids)
    server.answer("POST jobs/" + id + "/claim", {200, R"({"alreadyClaimed":false})", false, std::chrono::seconds(1)});
  server.answerOnce(kPoll, {200, offersBody(ids)});
  startLoop();
  ASSERT_TRUE(runUntil(io, clock, [&] {
    for (const auto& id : ids)
      if (!server.to("POST jobs/" + id + "/claim").empty()) return true;
    return false;
  }));
  EXPECT_EQ(journal->writeCount(), 1u);
  // Loads the file afresh, to check what a restarted process would find and not what the running
  // journal holds in memory.
  const JobJournal onDisk(folder / "jobs.json", clock.wall());
  for (const auto& id : ids) {
    ASSERT_TRUE(onDisk.find(id)) << id;
    EXPECT_EQ(onDisk.find(id)->phase, Phase::claiming());
  }
}

TEST_F(LoopTest, ResumePicksUpUnsettledRecordsAndClearsTheSpool) {
  pair();
  cups->unavailable = true;
  std::filesystem::create_directories(spool());
  std::ofstream(spool() / "left-over.pdf") << "x";
  seed(jobID(1), Phase::claiming());
  seed(jobID(2), Phase::submitted(9, clock.wallNow()));
  seed(jobID(3), Phase::reported(JobResult::done()));
  makeRunner();
  runner->resume();
  // The whole folder goes, not just the left-over file.
  EXPECT_FALSE(std::filesystem::exists(spool()));
  EXPECT_TRUE(runner->isFollowing(jobID(1)));
  EXPECT_TRUE(runner->isFollowing(jobID(2)));
  EXPECT_FALSE(runner->isFollowing(jobID(3)));
  // Only the submitted record has a print job (9) whose conditions can be watched; the claiming
  // one has not reached the printer yet.
  EXPECT_TRUE(runner->conditions().isWatching(jobID(2)));
  EXPECT_FALSE(runner->conditions().isWatching(jobID(1)));
  // A claim resumed from the journal may have reached the server before the restart, so "already
  // claimed" can be its own doing. A fresh one has no such excuse.
  EXPECT_FALSE(runner->isFresh(jobID(1)));
}

TEST_F(LoopTest, FinishTakenJobsWaitsForUnsettledYoungRecords) {
  pair();
  // An old claiming record does not count.
  seed(jobID(1), Phase::claiming(), 40 * 60);
  makeRunner();
  EXPECT_FALSE(runner->isPrinting());
  runTask(io, clock, runner->finishTakenJobs());
  // With nothing to wait for it returns without a single pause, and leaves intake stopped.
  EXPECT_EQ(clock.elapsed(), 0);
  EXPECT_FALSE(runner->takingJobs());

  // A finished one 10 minutes old whose report keeps failing: until 35 minutes after receipt.
  server.answer("POST jobs/" + jobID(2) + "/result", {500, "down"});
  seed(jobID(2), Phase::finished(JobResult::done(), std::nullopt), 10 * 60);
  makeRunner();
  runner->resume();
  EXPECT_TRUE(runner->isPrinting());
  bool returned = false;
  spawnTask(io.get_executor(), runner->finishTakenJobs(), [&](std::exception_ptr) { returned = true; });
  runUntil(io, clock, [&] { return returned; });
  // 35 minutes after receipt, less the 10 the record already had, leaves 25. The 2 seconds on top
  // allow for the gap between checks.
  EXPECT_GE(clock.elapsed(), 25 * 60);
  EXPECT_LE(clock.elapsed(), 25 * 60 + 2);
  EXPECT_FALSE(runner->takingJobs());

  // Returns as soon as the record settles.
  runner->resumeTakingJobs();
  server.answer("POST jobs/" + jobID(3) + "/result", {200, R"({"ok":true})"});
  // Job 2's record is past its 35 minutes by now, so only this one can hold up the return.
  seed(jobID(3), Phase::finished(JobResult::done(), std::nullopt), 0);
  const double start = clock.elapsed();
  makeRunner();
  runner->resume();
  returned = false;
  spawnTask(io.get_executor(), runner->finishTakenJobs(), [&](std::exception_ptr) { returned = true; });
  runUntil(io, clock, [&] { return returned; });
  EXPECT_LE(clock.elapsed() - start, 2);

  // Cancelled, it returns at the next check.
  server.answer("POST jobs/" + jobID(4) + "/result", {500, "down"});
  seed(jobID(4), Phase::finished(JobResult::done(), std::nullopt), 0);
  makeRunner();
  runner->resume();
  returned = false;
  TaskHandle waiting =
      spawnTask(io.get_executor(), runner->finishTakenJobs(), [&](std::exception_ptr) { returned = true; });
  runSeconds(7);
  EXPECT_FALSE(returned);
  waiting.cancel();
  runUntil(
      io, clock, [&] { return returned; }, std::chrono::seconds(1));
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace orvane::test
