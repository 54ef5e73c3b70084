/*
 * Drives JobRunner through a job's phases, from claiming over claimed, submitted and finished to
 * reported, or to dropped, against a scripted server, a fake print system and the fixture's clock.
 * A test sets up the pairing, the server's answers and the state of CUPS, then either seeds a
 * journal record and calls resume() or passes an offer to receive(). It lets time run until the
 * job settles or some seconds have passed, and checks the saved phase, the requests, the CUPS
 * calls and the log. Three time rules recur: a step that failed is tried again after 5 s, a job's
 * window closes 2100 s after its receipt, and a submitted job has 600 s to start printing.
 */
#include "Support/RunnerFixture.hpp"

namespace orvane::test {
namespace {

using Phase = JobRecord::Phase;
// Built in declaration order, since the routes below contain this ID. They serve both to script
// the server's answers and to look up the requests it got.
const std::string kID = jobID(1);
const std::string kClaim = "POST jobs/" + kID + "/claim";
const std::string kPDF = "GET jobs/" + kID + "/pdf";
const std::string kResult = "POST jobs/" + kID + "/result";
const std::string kPDFBytes = "%PDF-1.4 label bytes";
const Answer kClaimed{200, R"({"alreadyClaimed":false})"};
const Answer kAlreadyClaimed{200, R"({"alreadyClaimed":true})"};

class JobStepTest : public RunnerTest {
 protected:
  // These answers let a job go through. A test replaces one by answering the same route again, or
  // puts single answers in front of it with answerOnce.
  void SetUp() override {
    RunnerTest::SetUp();
    server.answer(kClaim, kClaimed);
    server.answer(kPDF, {200, kPDFBytes});
    server.answer(kResult, {200, R"({"ok":true})"});
  }

  // The body of the latest result request, or an empty text when none was sent.
  std::string resultBody() const {
    auto results = server.to(kResult);
    return results.empty() ? "" : results.back().body;
  }
  // A spool folder that was never created counts as empty. The error code keeps a missing folder
  // from throwing.
  bool spoolIsEmpty() const {
    std::error_code ec;
    return !std::filesystem::exists(spool(), ec) || std::filesystem::is_empty(spool(), ec);
  }
};

TEST_F(JobStepTest, ClaimsPrintsWatchesAndReportsSavingEveryPhase) {
  pair();
  seed(kID, Phase::claiming());
  makeRunner();
  std::vector<std::string> saved;
  // Replaces the runner from makeRunner() with one that has a hook, which is told the point a job
  // has reached.
  runner = JobRunner::create(agent, agent->api(), cups, journal, spool(), timing, clock.wall(), clock,
                             [&](std::string_view point, const JobRecord&) { saved.emplace_back(point); });
  runner->resume();
  ASSERT_TRUE(runUntilSettled(kID));

  auto r = record(kID);
  EXPECT_EQ(r->phase, Phase::reported(JobResult::done()));
  EXPECT_EQ(r->settledAt, clock.wallNow());
  // "accepted" comes between two saves: CUPS has taken the job, but its number is not in the
  // journal yet. A process that ends at that point leaves a claimed record behind, which is why a
  // claimed job is looked for in CUPS before it is submitted.
  EXPECT_EQ(saved, (std::vector<std::string>{"saved claimed", "accepted", "saved submitted", "saved finished",
                                             "saved reported"}));
  auto claims = server.to(kClaim);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(JSON::parse(claims[0].body), JSON({{"claimNonce", runner->claimNonce()}}));
  ASSERT_EQ(cups->submitted(), 1u);
  EXPECT_EQ(cups->submissions[0].bytes, kPDFBytes);
  EXPECT_EQ(cups->submissions[0].title, "Labelcrest label [" + kID + "]");
  EXPECT_EQ(cups->submissions[0].queue, "Label_Printer");
  EXPECT_EQ(JSON::parse(resultBody()), JSON({{"outcome", "done"}}));
  EXPECT_TRUE(cups->cancels.empty());
  EXPECT_TRUE(spoolIsEmpty());
  EXPECT_EQ(runner->runningCount(), 0u);
}

TEST_F(JobStepTest, AJobCUPSAcceptedIsSavedAsSubmittedEvenWhenCancelledMeanwhile) {
  pair();
  // Keeps submit() from returning, so that the cancellation below arrives in the middle of a
  // submission.
  cups->holdSubmit = true;
  seed(kID, Phase::claimed());
  makeRunner();
  runner->stopTakingJobs();
  loop = spawnTask(io.get_executor(), runner->run());
  ASSERT_TRUE(runUntil(io, clock, [&] { return cups->inSubmit.load(); }, std::chrono::minutes(1)));
  loop.cancel();  // cancels the job task while CUPS holds the submission
  runUntil(io, clock, [&] { return !loop.isRunning(); }, std::chrono::seconds(1));
  // The job's task outlives its cancelled loop: whether CUPS took the job is not known until
  // submit() returns, and giving up here would lose the job number.
  EXPECT_TRUE(runner->isFollowing(kID));
  cups->holdSubmit = false;
  ASSERT_TRUE(runUntil(io, clock, [&] { return runner->runningCount() == 0; }, std::chrono::minutes(1)));
  auto r = record(kID);
  ASSERT_TRUE(std::holds_alternative<Phase::Submitted>(r->phase.value));
  // The number that submit() returned has to be in the record, or a later run could not watch the
  // job.
  EXPECT_EQ(std::get<Phase::Submitted>(r->phase.value).cupsJob, 100);
  EXPECT_EQ(cups->submitted(), 1u);
  EXPECT_TRUE(spoolIsEmpty());
  // On disk too, not only in memory: a restart must not take the job for unsubmitted.
  EXPECT_EQ(JobJournal(folder / "jobs.json", clock.wall()).records().at(kID).phase, r->phase);
}

// The phase a job has in the file on disk (read without a journal, which would clear the
// writer's temporary file away).
std::string phaseOnDisk(const std::filesystem::path& file, const std::string& id) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const JSON top = json::parse(bytes);
  // A phase is stored as an object whose single key is its name, so a submitted record gives
  // "submitted". An ID that is not in the file gives "none".
  for (const JSON& element : top["records"])
    if (element["id"] == id) return element["phase"].begin().key();
  return "none";
}

// Notes what the file says of the job when CUPS is handed the job.
class PeekingPrintSystem : public FakePrintSystem {
 public:
  std::filesystem::path file;
  std::string atSubmit;
  std::int32_t submit(const std::string& spool, const std::string& queue, const std::string& title,
                      const JobOptions& options) override {
    // Read before the base class takes the job, so it is the phase a restart would find if the
    // process ended during the submission.
    atSubmit = phaseOnDisk(file, kID);
    return FakePrintSystem::submit(spool, queue, title, options);
  }
};

TEST_F(JobStepTest, EachPhaseIsOnDiskBeforeTheJobsNextEffect) {
  // A long journal makes every write slow next to the steps' reads, which overlap it.
  JSON settled = JSON::array();
  // The records settled half an hour ago, well within the 30 days after which a journal prunes
  // them, so they stay part of the writes. Their IDs start at 100000 and do not collide with kID.
  for (int i = 0; i < 3000; ++i) {
    JobRecord r(offer(jobID(100000 + i)), clock.wallNow() - std::chrono::hours(1));
    r.phase = Phase::reported(JobResult::done());
    r.settledAt = clock.wallNow() - std::chrono::minutes(30);
    settled.push_back(r.toJSON());
  }
  std::ofstream(folder / "jobs.json") << JSON{{"version", 1}, {"records", settled}}.dump();
  auto peeking = std::make_shared<PeekingPrintSystem>();
  peeking->file = folder / "jobs.json";
  cups = peeking;
  std::map<std::string, std::string> atRequest;
  Transport inner = server.transport();
  // Notes the phase on disk before the request goes on to the scripted server, so a claim or
  // result sent ahead of its save shows the older phase.
  Transport peekingTransport = [&, inner](HTTPRequest request) -> Task<HTTPAnswer> {
    const std::string route = ScriptedServer::routeOf(request);
    if (route == kClaim || route == kResult) atRequest[route] = phaseOnDisk(folder / "jobs.json", kID);
    co_return co_await inner(std::move(request));
  };
  // Built anew around the noting transport, before pair() and makeRunner(), so that the steps
  // below go through it.
  agent = Agent::create(
      io.get_executor(), PrintAgentAPI("https://store.test", "1.0", peekingTransport), store,
      std::chrono::hours(1000), [] { return std::optional<std::vector<CUPSQueue>>{}; }, clock);
  pair();
  makeRunner();
  EXPECT_EQ(runner->receive({offer(kID)}), 1);
  ASSERT_TRUE(runUntilSettled(kID, std::chrono::minutes(1)));
  // The effects follow the saves: claiming is on disk before the claim is sent, claimed before
  // CUPS gets the job, and finished before the result is sent. A restart can then tell from the
  // file how far the job may have got.
  EXPECT_EQ(atRequest[kClaim], "claiming");
  EXPECT_EQ(peeking->atSubmit, "claimed");
  EXPECT_EQ(atRequest[kResult], "finished");
  // The task ends once its last phase is on disk.
  EXPECT_EQ(phaseOnDisk(folder / "jobs.json", kID), "reported");
}

TEST_F(JobStepTest, AJournalThatCannotBeWrittenIsLoggedAndHoldsNoJobUp) {
  pair();
  std::ofstream(folder / "blocker") << "a file where a folder should be";
  journal = std::make_shared<JobJournal>(folder / "blocker" / "jobs.json", clock.wall());
  std::vector<std::string> points;
  // Created directly, because the runner has to get the journal with the blocked path.
  runner = JobRunner::create(agent, agent->api(), cups, journal, spool(), timing, clock.wall(), clock,
                             [&](std::string_view point, const JobRecord&) { points.emplace_back(point); });
  EXPECT_EQ(runner->receive({offer(kID)}), 1);
  ASSERT_TRUE(runUntilSettled(kID, std::chrono::minutes(1)));
  EXPECT_EQ(record(kID)->phase, Phase::reported(JobResult::done()));
  // An unwritable journal costs the protection across restarts but must not cost the label: the
  // job is printed once and reported once.
  EXPECT_EQ(cups->submitted(), 1u);
  EXPECT_EQ(server.to(kResult).size(), 1u);
  // Nothing reached the disk, so no phase is told as saved; the search ran all the same.
  EXPECT_EQ(points, std::vector<std::string>{"accepted"});
  EXPECT_EQ(cups->findCalls, 1);
  // One line per write: the claiming record, then claimed, submitted, finished and reported.
  EXPECT_EQ(log.count("Orvane Print Agent could not save its job journal: "), 5u);
}

TEST_F(JobStepTest, AJobResumedBeforeThePairingIsLoadedIsClaimedNotDropped) {
  store->record = PairingRecord::paired(DeviceKey("key-A"), "Store A", "a.example", std::nullopt);
  store->unansweredLoads = 3;  // the keyring is not up yet
  cups->unavailable = true;     // holds the job at claimed, where the test looks
  seed(kID, Phase::claiming());
  makeRunner();
  // start() loads the pairing from the store, which does not answer the first three times. Not
  // knowing the pairing yet has to be kept apart from not being paired, which would drop the job,
  // as the notPaired row further down shows.
  agent->start();
  runner->resume();
  ASSERT_TRUE(runUntil(io, clock, [&] { return record(kID)->phase != Phase::claiming(); }, std::chrono::minutes(5)));
  EXPECT_EQ(record(kID)->phase, Phase::claimed());
  ASSERT_EQ(server.to(kClaim).size(), 1u);
  // The claim waited for the loaded pairing and carries its key.
  EXPECT_EQ(server.to(kClaim)[0].header("authorization"), "Bearer key-A");
}

TEST_F(JobStepTest, ResumingTwiceStartsOneTask) {
  pair();
  cups->unavailable = true;
  seed(kID, Phase::claimed());
  makeRunner();
  runner->resume();
  // The job is already being followed, so the second call must not start another task for it. Two
  // tasks could submit the same label twice.
  runner->resume();
  EXPECT_EQ(runner->runningCount(), 1u);
  runSeconds(1);
  // One second is shorter than the 5 s between tries, so a second search would have to come from a
  // second task.
  EXPECT_EQ(cups->findCalls, 1);
}

// One way a claim can go, and what has to come of it. An empty logged text means that no line
// about the claim is expected.
struct ClaimCase {
  const char* name;
  // Used once each in this order, ahead of the standing answer from SetUp.
  std::vector<Answer> answers;
  // True for an offer that has just been received, false for a record resumed from the journal.
  bool fresh;
  bool paired;
  bool claimed;  // else dropped
  const char* logged;
  // Whether the runner remembers the ID and turns down the same offer when it comes again.
  bool refused;
};

class ClaimOutcomes : public JobStepTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimOutcomes, MapToClaimedOrDropped) {
  const ClaimCase& c = GetParam();
  if (c.paired) pair();
  cups->unavailable = true;  // a claimed job stays claimed
  for (auto& a : c.answers) server.answerOnce(kClaim, a);
  if (c.fresh) {
    makeRunner();
    ASSERT_EQ(runner->receive({offer(kID)}), 1);
    // Fresh means that no claim of this job can have been sent before. The mark has to be gone
    // once the claim is settled, which is checked below.
    EXPECT_TRUE(runner->isFresh(kID));
  } else {
    seed(kID, Phase::claiming());
    makeRunner();
    runner->resume();
  }
  runSeconds(30);
  auto r = record(kID);
  EXPECT_EQ(r->phase, c.claimed ? Phase::claimed() : Phase::dropped());
  // Dropped is a settled phase and gets its time; claimed still has work ahead.
  EXPECT_EQ(r->settledAt.has_value(), !c.claimed);
  EXPECT_FALSE(runner->isFresh(kID));
  EXPECT_EQ(runner->isRefused(kID), c.refused);
  if (*c.logged) {
    EXPECT_EQ(log.count(c.logged), 1u) << ::testing::PrintToString(log.lines());
  } else {
    // No claim line; a step that failed on the way (CUPS is held unavailable) is told apart.
    EXPECT_EQ(log.count(kID), log.count("a step of " + kID + " failed")) << ::testing::PrintToString(log.lines());
  }
  if (c.refused) EXPECT_EQ(runner->receive({offer(kID)}), 0);
}

TEST_F(JobStepTest, AStepThatKeepsFailingIsLoggedOncePerDistinctErrorAndJob) {
  const std::string other = jobID(2);
  pair();
  cups->unavailable = true;
  seed(kID, Phase::claimed());
  seed(other, Phase::claimed());
  makeRunner();
  runner->resume();
  runSeconds(60);  // a dozen retries each
  // With a try every 5 s, 60 s give at least 12 searches for each of the two jobs.
  EXPECT_GE(cups->findCalls, 24);
  EXPECT_EQ(log.count("a step of " + kID + " failed; trying again (CUPS is unavailable.)"), 1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.count("a step of " + other + " failed; trying again (CUPS is unavailable.)"), 1u);

  // Another error of the same job is told too, once.
  cups->unavailable = false;
  // No answer at all, as when the server cannot be reached. CUPS is back, so the job gets past its
  // search and now fails at the download.
  server.answer(kPDF, {0, "", true});
  runSeconds(60);
  EXPECT_EQ(log.count("a step of " + kID + " failed; trying again (unreachable)"), 1u)
      << ::testing::PrintToString(log.lines());
  // Two lines in total for this job, one per distinct error, however often each came back.
  EXPECT_EQ(log.count("a step of " + kID), 2u);

  // Ending the tasks is no failure.
  const auto before = log.lines().size();
  runner->stopTakingJobs();
  loop = spawnTask(io.get_executor(), runner->run());
  // Lets the new loop start without moving the time on, so that the cancellation meets a running
  // loop.
  runFor(io, clock, std::chrono::milliseconds(0));
  loop.cancel();
  ASSERT_TRUE(runUntil(io, clock, [&] { return runner->runningCount() == 0; }, std::chrono::minutes(1)));
  EXPECT_EQ(log.lines().size(), before) << ::testing::PrintToString(log.lines());
}

// The same answer, alreadyClaimed, has two meanings. For a fresh offer whose first claim gets it,
// another copy holds the job, so it is dropped. For a resumed record, or after a claim that got no
// answer, the earlier claim may have been this copy's own, so the job goes on. Claims refused as
// malformed, by 400 or 413, are also remembered as refused. The invalid_body rows keep an absent
// message, logged as "no message", apart from an empty one, and the percent sign must be logged as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Table, ClaimOutcomes,
    ::testing::Values(
        ClaimCase{"granted", {kClaimed}, true, true, true, "", false},
        ClaimCase{"alreadyClaimedFresh",
                  {kAlreadyClaimed},
                  true,
                  true,
                  false,
                  "Orvane Print Agent: paj_00000000-0000-4000-8000-000000000001 was claimed by another copy of the app "
                  "with this pairing; not printing it here",
                  false},
        ClaimCase{"alreadyClaimedResumed", {kAlreadyClaimed}, false, true, true, "", false},
        ClaimCase{"unreachableThenAlreadyClaimed", {Answer{0, "", true}, kAlreadyClaimed}, true, true, true, "", false},
        ClaimCase{"otherProcess",
                  {errorAnswer(409, "job_claimed_by_other_process")},
                  true,
                  true,
                  false,
                  "Orvane Print Agent: paj_00000000-0000-4000-8000-000000000001 was claimed by another copy of the app "
                  "or before a restart; not printing it here",
                  false},
        ClaimCase{"notFound", {errorAnswer(404, "job_not_found")}, true, true, false, "", false},
        ClaimCase{"notPaired", {}, true, false, false, "", false},
        ClaimCase{"invalidBodyNoMessage",
                  {errorAnswer(400, "invalid_body")},
                  true,
                  true,
                  false,
                  "Orvane Print Agent: the server refused the claim of paj_00000000-0000-4000-8000-000000000001 as "
                  "malformed (no message); not printing it",
                  true},
        ClaimCase{"invalidBodyEmptyMessage",
                  {errorAnswer(400, "invalid_body", "")},
                  true,
                  true,
                  false,
                  "Orvane Print Agent: the server refused the claim of paj_00000000-0000-4000-8000-000000000001 as "
                  "malformed (); not printing it",
                  true},
        ClaimCase{"payloadTooLarge",
                  {errorAnswer(413, "payload_too_large", "too 100% big")},
                  true,
                  true,
                  false,
                  "Orvane Print Agent: the server refused the claim of paj_00000000-0000-4000-8000-000000000001 as "
                  "malformed (too 100% big); not printing it",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobStepTest, ClaimingIsDroppedUnsentAtTheWindowAndClaimedJustBefore) {
  pair();
  cups->unavailable = true;
  const std::string young = jobID(2);
  server.answer("POST jobs/" + young + "/claim", kClaimed);
  // The third argument is the age of the receipt in seconds. The window closes at 2100 s exactly:
  // the job of that age is dropped without a request, and the one a second younger is still
  // claimed.
  seed(kID, Phase::claiming(), 2100);
  seed(young, Phase::claiming(), 2099);
  makeRunner();
  runner->resume();
  runSeconds(1);
  EXPECT_EQ(record(kID)->phase, Phase::dropped());
  EXPECT_EQ(record(kID)->settledAt, clock.wallNow());
  EXPECT_TRUE(server.to(kClaim).empty());
  EXPECT_EQ(record(young)->phase, Phase::claimed());
}

TEST_F(JobStepTest, EveryClaimedStepSearchesCUPSFirstAFreshlyGrantedClaimToo) {
  pair();
  const std::string retried = jobID(2), resumed = jobID(3);
  for (const std::string& id : {retried, resumed}) {
    server.answer("POST jobs/" + id + "/claim", kClaimed);
    server.answer("GET jobs/" + id + "/pdf", {200, kPDFBytes});
    server.answer("POST jobs/" + id + "/result", {200, R"({"ok":true})"});
  }
  // An earlier process printed the job but could not journal it; its claim lapsed, and the
  // server grants the offer again as new.
  cups->existingTitles["Labelcrest label [" + kID + "]"] = 42;
  cups->setJob(42, QueuedJob::Phase::completed);
  seed(resumed, Phase::claiming());
  makeRunner();
  ASSERT_EQ(runner->receive({offer(kID)}), 1);
  ASSERT_TRUE(runUntilSettled(kID));
  EXPECT_EQ(record(kID)->phase, Phase::reported(JobResult::done()));
  // One search found the finished job, so nothing was downloaded or submitted and the label is not
  // printed twice.
  EXPECT_EQ(cups->findCalls, 1);
  EXPECT_EQ(cups->submitted(), 0u);
  EXPECT_TRUE(server.to(kPDF).empty());

  // A submission that failed may still have reached CUPS: every attempt searches first.
  cups->unavailableOnSubmit = true;
  ASSERT_EQ(runner->receive({offer(retried)}), 1);
  // Tries at 0, 5 and 10 s make three searches, which with the one for the first job gives 4. The
  // successful try adds the fifth.
  runSeconds(11);
  EXPECT_EQ(cups->findCalls, 4);
  cups->unavailableOnSubmit = false;
  ASSERT_TRUE(runUntilSettled(retried));
  EXPECT_EQ(cups->findCalls, 5);

  // A record from the journal may have reached CUPS in an earlier run, whoever claims it now.
  runner->resume();
  ASSERT_TRUE(runUntilSettled(resumed));
  EXPECT_EQ(cups->findCalls, 6);
  // One for the retried job and one for the resumed one. The first job was found in CUPS, and the
  // failed submissions are not counted.
  EXPECT_EQ(cups->submitted(), 2u);
}

TEST_F(JobStepTest, AJobAlreadyInCUPSIsWatchedFromItsReceiptWithoutADownload) {
  pair();
  cups->existingTitles["Labelcrest label [" + kID + "]"] = 42;
  cups->setJob(42, QueuedJob::Phase::waiting);
  seed(kID, Phase::claimed(), 3000);  // past the window: a job found in CUPS is still watched
  makeRunner();
  runner->resume();
  ASSERT_TRUE(runUntilSettled(kID));
  // Its start deadline counts from its receipt, 3000 s ago: failed at the first watch.
  EXPECT_EQ(
      record(kID)->phase,
      Phase::reported(JobResult::failed(
          "The printer didn’t start printing. The job waited 10 minutes without printing, so it was cancelled.")));
  // The job is cancelled under the number the search found, although this run never submitted it.
  EXPECT_EQ(cups->cancels, std::vector<std::int32_t>{42});
  EXPECT_TRUE(server.to(kPDF).empty());
  EXPECT_EQ(cups->submitted(), 0u);
}

TEST_F(JobStepTest, UnreachableCUPSKeepsAClaimedJobClaimedPastTheWindow) {
  pair();
  cups->unavailable = true;
  // At 2500 s the window has closed, but without an answer from CUPS nobody can tell whether the
  // label was already submitted. The job may be neither dropped nor downloaded until a search
  // succeeds.
  seed(kID, Phase::claimed(), 2500);
  makeRunner();
  runner->resume();
  runSeconds(60);
  EXPECT_EQ(record(kID)->phase, Phase::claimed());
  EXPECT_GE(cups->findCalls, 12);
  EXPECT_TRUE(server.to(kPDF).empty());
}

TEST_F(JobStepTest, DownloadOutcomes) {
  pair();
  const std::string gone = jobID(2);
  server.answer("GET jobs/" + gone + "/pdf", errorAnswer(404, "job_not_found"));
  server.answer(kPDF, errorAnswer(409, "pdf_unavailable"));
  seed(gone, Phase::claimed());
  // The tries come at ages 2088, 2093 and 2098 s, all inside the window. The next would be at 2103
  // s, past 2100, so the job is dropped then without a fourth download.
  seed(kID, Phase::claimed(), 2088);
  makeRunner();
  runner->resume();
  runSeconds(11);
  // A job the server does not know is dropped at once, whereas a PDF that is unavailable for now
  // is asked for again.
  EXPECT_EQ(record(gone)->phase, Phase::dropped());
  // Repeated every 5 s while young; once past the window with no CUPS job it is dropped.
  EXPECT_EQ(server.timesOf(kPDF), (std::vector<double>{0, 5, 10}));
  EXPECT_EQ(record(kID)->phase, Phase::claimed());
  runSeconds(5);
  EXPECT_EQ(record(kID)->phase, Phase::dropped());
  EXPECT_EQ(server.to(kPDF).size(), 3u);
  EXPECT_EQ(cups->submitted(), 0u);
}

TEST_F(JobStepTest, OnlyTemplatePaperReadsThePageSize) {
  pair();
  // The fake PDF has no readable page: template paper fails on its size, the default does not.
  const std::string byDefault = jobID(2);
  server.answer("GET jobs/" + byDefault + "/pdf", {200, kPDFBytes});
  server.answer("POST jobs/" + byDefault + "/claim", kClaimed);
  server.answer("POST jobs/" + byDefault + "/result", {200, R"({"ok":true})"});
  // The two records differ in their paper choice alone and get the same PDF bytes.
  seed(kID, Phase::claimed(), 0, PaperChoice::templateSize());
  seed(byDefault, Phase::claimed(), 0, PaperChoice::printerDefault());
  makeRunner();
  runner->resume();
  ASSERT_TRUE(runUntilSettled(kID));
  ASSERT_TRUE(runUntilSettled(byDefault));
  EXPECT_EQ(record(kID)->phase, Phase::reported(JobResult::failed("The label’s page size could not be read.")));
  EXPECT_EQ(record(byDefault)->phase, Phase::reported(JobResult::done()));
}

// The queue is read while the PDF comes down; a download slow enough to leave that answer old
// is followed by a second look, which sees the queue removed in between.
TEST_F(JobStepTest, AQueueRemovedDuringASlowDownloadIsCaughtBeforeSubmission) {
  pair();
  {
    // The fake's state is guarded because the runner's CUPS calls may run on another thread. The
    // block gives the mutex back before the runner starts.
    std::lock_guard lock(cups->mutex);
    // The fake knows the queue for one call and has lost it from the second on.
    cups->forgetsQueueAfter = 1;
  }
  // Three seconds are long enough for the first look at the queue to count as old when the PDF
  // arrives.
  server.answer(kPDF, {200, kPDFBytes, false, std::chrono::seconds(3)});
  seed(kID, Phase::claimed());
  makeRunner();
  runner->resume();
  ASSERT_TRUE(runUntilSettled(kID));
  EXPECT_EQ(record(kID)->phase,
            Phase::reported(JobResult::failed("Label Printer is no longer set up on this computer.")));
  EXPECT_EQ(cups->submitted(), 0u);
  std::lock_guard lock(cups->mutex);
  // The first look found the queue and the second did not. With one look alone the label would
  // have gone to a queue that no longer exists.
  EXPECT_EQ(cups->queueCalls, 2);
}

// A way for the submission to fail and the failure text expected. The text is compared as a
// prefix, because the spool error goes on with a reason that depends on the system.
struct SubmitFailure {
  const char* name;
  std::function<void(FakePrintSystem&)> arrange;
  std::optional<std::string> message;  // none: stays claimed
  bool blockSpool = false;
};

class SubmitFailures : public JobStepTest, public ::testing::WithParamInterface<SubmitFailure> {};

TEST_P(SubmitFailures, LeaveNoSpoolFileBehind) {
  const SubmitFailure& c = GetParam();
  pair();
  c.arrange(*cups);
  seed(kID, Phase::claimed());
  makeRunner();
  std::filesystem::path spoolFolder = spool();
  if (c.blockSpool) {
    std::ofstream(folder / "blocker") << "a file, not a folder";
    // The spool folder would have to lie inside a plain file, so it cannot be created.
    spoolFolder = folder / "blocker" / "spool";
  }
  runner = JobRunner::create(agent, agent->api(), cups, journal, spoolFolder, timing, clock.wall(), clock);
  runner->resume();
  runSeconds(1);
  auto r = record(kID);
  if (c.message) {
    ASSERT_TRUE(runUntilSettled(kID));
    r = record(kID);
    ASSERT_TRUE(std::holds_alternative<Phase::Reported>(r->phase.value));
    const std::string* message = std::get<Phase::Reported>(r->phase.value).result.failureMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->rfind(*c.message, 0), 0u) << *message;
    // The server gets the same text that the record holds.
    EXPECT_EQ(JSON::parse(resultBody()), JSON({{"outcome", "failed"}, {"message", *message}}));
    // The submission did not go through, so there is no CUPS job to cancel.
    EXPECT_TRUE(cups->cancels.empty());
  } else {
    EXPECT_EQ(r->phase, Phase::claimed());
  }
  EXPECT_TRUE(spoolIsEmpty());
}

// A refusal by CUPS, a missing queue and an unwritable spool folder are final and fail the job.
// CUPS being unavailable is not: the job stays claimed and is tried again.
INSTANTIATE_TEST_SUITE_P(
    Table, SubmitFailures,
    ::testing::Values(
        SubmitFailure{"planFails", [](FakePrintSystem& p) { p.knowsQueue = false; },
                      "Label Printer is no longer set up on this computer."},
        SubmitFailure{"cupsRefuses", [](FakePrintSystem& p) { p.refuseSubmit = "The printer refused the job."; },
                      "The printer refused the job."},
        SubmitFailure{"cupsUnavailable", [](FakePrintSystem& p) { p.unavailableOnSubmit = true; }, std::nullopt},
        SubmitFailure{"spoolUnwritable", [](FakePrintSystem&) {}, "The label could not be saved on this computer: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct WatchCase {
  const char* name;
  // What CUPS says of job 7; empty means that it does not know the job.
  std::optional<QueuedJob> job;
  std::optional<PrinterProblem> problem;
  JobResult result;
  // Whether the failed job still has a CUPS number under which it can be cancelled. A vanished job
  // has none.
  bool keepsNumber;
};

class WatchOutcomes : public JobStepTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchOutcomes, FinishAndReport) {
  const WatchCase& c = GetParam();
  pair();
  {
    std::lock_guard lock(cups->mutex);
    if (c.job) cups->jobs[7] = *c.job;
    cups->problem = c.problem;
  }
  // Submitted just now, so the deadline for starting to print plays no part in these cases.
  seed(kID, Phase::submitted(7, clock.wallNow()));
  makeRunner();
  runner->resume();
  ASSERT_TRUE(runUntilSettled(kID));
  EXPECT_EQ(record(kID)->phase, Phase::reported(c.result));
  // Only a failed job that still has a CUPS job is cancelled, before its result goes out.
  const bool cancelled = !c.result.isDone() && c.keepsNumber;
  EXPECT_EQ(cups->cancels, cancelled ? std::vector<std::int32_t>{7} : std::vector<std::int32_t>{});
  EXPECT_EQ(server.to(kResult).size(), 1u);
}

// An aborted job is explained by the most specific text there is: CUPS's message for the job, else
// the printer's problem, else a general sentence. In abortedWithMessage both are present and
// "Filter failed" wins over the paper jam. A cancelled job likewise uses its own message before
// the standard one.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchOutcomes,
    ::testing::Values(
        WatchCase{"completed", QueuedJob{QueuedJob::Phase::completed, {}}, {}, JobResult::done(), true},
        WatchCase{"vanished",
                  std::nullopt,
                  {},
                  JobResult::failed("CUPS no longer has this print job. Check the printer before printing again."),
                  false},
        WatchCase{"cancelled",
                  QueuedJob{QueuedJob::Phase::cancelled, {}},
                  {},
                  JobResult::failed("The print job was cancelled in CUPS."),
                  true},
        WatchCase{"cancelledWithMessage",
                  QueuedJob{QueuedJob::Phase::cancelled, "Stopped by hand"},
                  {},
                  JobResult::failed("Stopped by hand"),
                  true},
        WatchCase{"abortedWithMessage", QueuedJob{QueuedJob::Phase::aborted, "Filter failed"},
                  PrinterProblem{PrinterCondition::paperJam, "The paper is jammed."},
                  JobResult::failed("Filter failed"), true},
        WatchCase{"abortedWithProblem", QueuedJob{QueuedJob::Phase::aborted, {}},
                  PrinterProblem{PrinterCondition::paperJam, "The paper is jammed."},
                  JobResult::failed("The paper is jammed."), true},
        WatchCase{"abortedBare",
                  QueuedJob{QueuedJob::Phase::aborted, {}},
                  {},
                  JobResult::failed("The printer driver reported an error."),
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeadlineCase {
  const char* name;
  QueuedJob::Phase phase;
  std::optional<PrinterProblem> problem;
  // Seconds since the submission, which is what the deadline counts from.
  double waited;
  std::optional<std::string> failure;  // none: still submitted
};

class StartDeadline : public JobStepTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(StartDeadline, FailsJobsThatDoNotStart) {
  const DeadlineCase& c = GetParam();
  pair();
  cups->setJob(7, c.phase);
  cups->problem = c.problem;
  cups->cancelAnswer = false;                     // holds a failed job at finished
  timing.checkInterval = std::chrono::hours(10);  // one watch only
  seed(kID, Phase::submitted(7, clock.wallNow() - std::chrono::duration_cast<Date::duration>(
                                                      std::chrono::duration<double>(c.waited))));
  makeRunner();
  runner->resume();
  runSeconds(1);
  auto r = record(kID);
  if (!c.failure) {
    EXPECT_TRUE(std::holds_alternative<Phase::Submitted>(r->phase.value));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Phase::Finished>(r->phase.value)) << c.name;
  // The job has failed but keeps its number 7, because the cancel is still to be confirmed.
  EXPECT_EQ(r->phase, Phase::finished(JobResult::failed(*c.failure), 7));
  EXPECT_TRUE(server.to(kResult).empty());
  EXPECT_EQ(cups->cancels, std::vector<std::int32_t>{7});
  // Once CUPS confirms the cancel, the result goes out.
  {
    std::lock_guard lock(cups->mutex);
    cups->cancelAnswer = true;
  }
  ASSERT_TRUE(runUntilSettled(kID));
  // The unconfirmed attempt is in the list too, so the confirmed one is the second.
  EXPECT_EQ(cups->cancels, (std::vector<std::int32_t>{7, 7}));
  EXPECT_EQ(JSON::parse(resultBody())["message"], *c.failure);
}

// Begins with a space because it is appended to a sentence that gives the cause.
const std::string kDeadlineSentence = " The job waited 10 minutes without printing, so it was cancelled.";
const PrinterProblem kOutOfPaper{PrinterCondition::outOfPaper, "The printer is out of paper."};

// The limit is 600 s and reaching it is enough: 599 stays and 600 fails. A stopped job counts as
// not started. A job that prints without a problem has no limit, not even after 100000 s, but one
// that CUPS calls printing while the printer is out of paper fails like a waiting one, with the
// printer's text as the cause.
INSTANTIATE_TEST_SUITE_P(
    Table, StartDeadline,
    ::testing::Values(
        DeadlineCase{"waiting599", QueuedJob::Phase::waiting, {}, 599, std::nullopt},
        DeadlineCase{
            "waiting600", QueuedJob::Phase::waiting, {}, 600, "The printer didn’t start printing." + kDeadlineSentence},
        DeadlineCase{
            "stopped600", QueuedJob::Phase::stopped, {}, 600, "The printer didn’t start printing." + kDeadlineSentence},
        DeadlineCase{"printingNoProblem", QueuedJob::Phase::printing, {}, 100000, std::nullopt},
        DeadlineCase{"printingWithProblem", QueuedJob::Phase::printing, kOutOfPaper, 600,
                     kOutOfPaper.text + kDeadlineSentence}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobStepTest, AFailedJobIsNotReportedUntilCUPSConfirmsItsCancel) {
  pair();
  cups->cancelAnswer = false;
  seed(kID, Phase::finished(JobResult::failed("Jammed"), 7), 3000);
  makeRunner();
  runner->resume();
  runSeconds(21);
  // Attempts at 0, 5, 10, 15 and 20 s. Reporting a failure earlier could lead to a second print
  // while the first job is still in the queue.
  EXPECT_EQ(cups->cancels.size(), 5u);  // every 5 s, whatever the window
  EXPECT_EQ(record(kID)->phase, Phase::finished(JobResult::failed("Jammed"), 7));
  {
    std::lock_guard lock(cups->mutex);
    cups->cancelAnswer = true;
  }
  ASSERT_TRUE(runUntilSettled(kID));
  EXPECT_EQ(record(kID)->phase, Phase::reported(JobResult::failed("Jammed")));
  EXPECT_TRUE(server.to(kResult).empty());  // past the window: nothing sent
}

TEST_F(JobStepTest, AFinishedJobAtTheWindowIsReportedWithoutSending) {
  pair();
  // Exactly at the window, so the result is no longer sent. The record still becomes reported,
  // which settles it and lets the journal prune it later.
  seed(kID, Phase::finished(JobResult::done(), 7), 2100);
  makeRunner();
  runner->resume();
  ASSERT_TRUE(runUntilSettled(kID));
  EXPECT_EQ(record(kID)->phase, Phase::reported(JobResult::done()));
  EXPECT_TRUE(server.to(kResult).empty());
}

TEST_F(JobStepTest, ReportRefusals) {
  pair();
  const std::string big = jobID(2);
  const std::string silent = jobID(3);
  const std::string empty = jobID(4);
  // A 400 for the result is final: the record counts as reported and the refusal is logged. A 413
  // is not final here, so that job stays finished and is sent again, unlike a claim, which a 413
  // drops.
  server.answer(kResult, errorAnswer(400, "invalid_body", "bad outcome"));
  server.answer("POST jobs/" + big + "/result", errorAnswer(413, "payload_too_large"));
  server.answer("POST jobs/" + silent + "/result", errorAnswer(400, "invalid_body"));
  server.answer("POST jobs/" + empty + "/result", errorAnswer(400, "invalid_body", ""));
  for (const auto& id : {kID, big, silent, empty}) seed(id, Phase::finished(JobResult::done(), std::nullopt));
  makeRunner();
  runner->resume();
  runSeconds(12);
  EXPECT_EQ(record(kID)->phase, Phase::reported(JobResult::done()));
  // The server's message as it is; "no message" only when it sent none.
  const std::pair<std::string, std::string> lines[] = {{kID, "bad outcome"}, {silent, "no message"}, {empty, ""}};
  for (const auto& [id, message] : lines) {
    EXPECT_EQ(record(id)->phase, Phase::reported(JobResult::done())) << id;
    EXPECT_EQ(log.count("Orvane Print Agent: the server refused the result of " + id + " as malformed (" + message +
                        "); not sending it again"),
              1u)
        << ::testing::PrintToString(log.lines());
  }
  EXPECT_EQ(record(big)->phase, Phase::finished(JobResult::done(), std::nullopt));
  // Three sends 5 s apart fit into the 12 s.
  EXPECT_EQ(server.timesOf("POST jobs/" + big + "/result"), (std::vector<double>{0, 5, 10}));
}

TEST_F(JobStepTest, ASavedIdOutsideThePatternIsDroppedUnused) {
  pair();
  // It starts like a job ID but contains path steps. IDs become part of request routes, as in
  // kPDF, so this one must be dropped before it is used.
  const std::string unsafe = "paj_../../../../tmp/escape";
  seed(unsafe, Phase::claimed());
  makeRunner();
  runner->resume();
  runSeconds(10);
  auto r = record(unsafe);
  EXPECT_EQ(r->phase, Phase::dropped());
  EXPECT_TRUE(r->settledAt.has_value());
  // The line leaves the ID out.
  EXPECT_EQ(log.count("Orvane Print Agent: dropped a saved job whose id this version can't use; not printing it"), 1u);
  // The job is dropped ahead of the CUPS search that a claimed record would otherwise start with,
  // and no request for a job goes out either.
  EXPECT_EQ(cups->findCalls, 0);
  for (auto& request : server.requests) EXPECT_EQ(request.route.find("jobs/"), std::string::npos) << request.route;
}

}  // namespace
}  // namespace orvane::test
