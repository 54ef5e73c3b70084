/*
 * Checks how conditions observed on a job's printer are held back until they have lasted, then
 * sent, retried or dropped. The fixture hands PrinterConditions a send function that notes every
 * attempt with its virtual time and then throws the next failure queued for that job, if there is
 * one. Tests feed observations through at(), in rising order of time because the clock moves
 * forward, then let time run and compare the attempts. The tables rest on three spans: 5 s for a
 * condition to settle, 15 s for offline, and 5 s between retries.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <deque>
#include <map>

#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Jobs/PrinterConditions.hpp"
#include "Support/LogCapture.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane::test {
namespace {

using C = PrinterCondition;
using Sent = std::pair<double, std::optional<C>>;

class ConditionTest : public ::testing::Test {
 protected:
  asio::io_context io;
  VirtualClock clock;
  LogCapture log;
  std::map<std::string, std::vector<Sent>> sent;  // by job
  // One entry is used up per attempt, from the front; once a job's queue is empty its sends
  // succeed.
  std::map<std::string, std::deque<std::exception_ptr>> failures;
  // Zero lets a send end at the instant it starts. Tests set a longer time to make things happen
  // during a request.
  MonotonicClock::Duration requestTime{};
  std::shared_ptr<PrinterConditions> conditions;

  void SetUp() override {
    conditions = PrinterConditions::create(
        io.get_executor(), JobRunner::Timing(),
        [this](std::optional<C> condition, std::string job) -> Task<void> {
          // Noted before the wait and before any failure, so `sent` lists attempts by their start,
          // failed ones included.
          sent[job].push_back({clock.elapsed(), condition});
          if (requestTime.count()) co_await clock.sleepFor(requestTime);
          // Looked up after the wait, so an error arrives when the request ends: sent at 5.5 with
          // 1 s of request time, it is thrown at 6.5.
          auto& queue = failures[job];
          if (!queue.empty()) {
            auto e = queue.front();
            queue.pop_front();
            std::rethrow_exception(e);
          }
        },
        clock);
  }
  void TearDown() override {
    // The send function uses this fixture's members. Dropping the conditions first and running on
    // for a second lets its tasks wind down while those members still exist.
    conditions.reset();
    runFor(io, clock, std::chrono::seconds(1));
  }

  // Observes at virtual second `at` (from now on, in order) and lets deliveries run.
  void at(double second, std::optional<C> condition, const std::string& job = "J") {
    // `second` is absolute, so the clock moves by the difference, which is zero for a second job
    // observed at the same time.
    clock.advance(secondsDuration(second - clock.elapsed()));
    // The predicate stays false and the limit is zero, so this runs what is due now and goes no
    // further. The first run handles retries due before the observation, the one below what the
    // observation starts.
    runUntil(
        io, clock, [] { return false; }, std::chrono::milliseconds(0));
    conditions->observe(condition, job, clock.wallNow());
    runUntil(
        io, clock, [] { return false; }, std::chrono::milliseconds(0));
  }
  void fail(const std::string& job, ServerError e) { failures[job].push_back(std::make_exception_ptr(e)); }
};

struct SettleCase {
  const char* name;
  bool resumed;
  std::vector<std::pair<double, std::optional<C>>> observations;
  std::vector<Sent> expected;
};

class Settling : public ConditionTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settling, SendsOnlyWhatHeld) {
  const SettleCase& c = GetParam();
  if (c.resumed) conditions->resume("J");
  for (auto& [second, condition] : c.observations) at(second, condition);
  // Time alone settles nothing. In notYetAt4 the condition was last seen at 4, and these 30 s pass
  // without a send because no observation came at 5 or later.
  runFor(io, clock, std::chrono::seconds(30));
  EXPECT_EQ(sent["J"], c.expected);
}

// Includes both ends: until 600 gives 301 observations, at 0, 2 and so on up to 600.
std::vector<std::pair<double, std::optional<C>>> every2s(double until, std::function<std::optional<C>(int)> f) {
  std::vector<std::pair<double, std::optional<C>>> out;
  for (int i = 0; i * 2 <= until; ++i) out.push_back({i * 2.0, f(i)});
  return out;
}

// The end of a condition has to last as well: in endAfterSent it is gone from 6, so the empty
// value goes out at 11. In alternating each change restarts the count, and 2 s is too short to
// settle. After resume() even an empty condition is sent once it has held for 5 s, whereas a job
// that was not resumed sends nothing in neverAProblem.
INSTANTIATE_TEST_SUITE_P(
    Table, Settling,
    ::testing::Values(
        SettleCase{"neverAProblem", false, every2s(600, [](int) { return std::nullopt; }), {}},
        SettleCase{
            "seenOnce", false, {{0, C::outOfPaper}, {2, std::nullopt}, {4, std::nullopt}, {9, std::nullopt}}, {}},
        SettleCase{"notYetAt4", false, {{0, C::outOfPaper}, {2, C::outOfPaper}, {4, C::outOfPaper}}, {}},
        SettleCase{"settlesAtExactly5",
                   false,
                   {{0, C::outOfPaper}, {2, C::outOfPaper}, {5, C::outOfPaper}},
                   {{5, C::outOfPaper}}},
        SettleCase{"offlineNeeds15",
                   false,
                   {{0, C::offline}, {5, C::offline}, {14.5, C::offline}, {15, C::offline}},
                   {{15, C::offline}}},
        SettleCase{"endAfterSent",
                   false,
                   {{0, C::outOfPaper}, {5, C::outOfPaper}, {6, std::nullopt}, {8, std::nullopt}, {11, std::nullopt}},
                   {{5, C::outOfPaper}, {11, std::nullopt}}},
        SettleCase{"alternating",
                   false,
                   every2s(60, [](int i) { return std::optional<C>(i % 2 ? C::paperJam : C::outOfPaper); }),
                   {}},
        SettleCase{"resumedSendsNoCondition",
                   true,
                   {{0, std::nullopt}, {5, std::nullopt}, {7, std::nullopt}},
                   {{5, std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConditionTest, ARefusedJobStopsItsOwnReportsOnly) {
  // These three failures are final for their job. J, K and L each try once at 5 and then stay
  // silent, while M, which has no failure, also reports the end: clear from 10, sent at 15.
  fail("J", ServerError::jobUnavailable(ServerError::Code::jobNotFound));
  fail("K", ServerError::other(400, "invalid_body", std::nullopt));
  failures["L"].push_back(std::make_exception_ptr(Agent::KeyError::notPaired()));
  for (std::string job : {"J", "K", "L", "M"}) {
    at(0, C::outOfPaper, job);
  }
  // One loop per moment, since going through all moments job by job would turn the clock back.
  for (std::string job : {"J", "K", "L", "M"}) at(5, C::outOfPaper, job);
  for (std::string job : {"J", "K", "L", "M"}) at(10, std::nullopt, job);
  for (std::string job : {"J", "K", "L", "M"}) at(15, std::nullopt, job);
  runFor(io, clock, std::chrono::seconds(30));
  for (std::string job : {"J", "K", "L"}) EXPECT_EQ(sent[job], (std::vector<Sent>{{5, C::outOfPaper}})) << job;
  EXPECT_EQ(sent["M"], (std::vector<Sent>{{5, C::outOfPaper}, {15, std::nullopt}}));
}

TEST_F(ConditionTest, AServerWithoutTheRouteStopsEveryReportUntilRestart) {
  requestTime = std::chrono::seconds(1);
  fail("J", ServerError::other(404, "route_not_found", std::nullopt));
  fail("K", ServerError::other(500, std::nullopt, std::nullopt));
  at(0, C::outOfPaper, "K");
  at(0.5, C::outOfPaper, "J");
  at(5, C::outOfPaper, "K");    // K's request runs until 6, then waits to retry
  at(5.5, C::outOfPaper, "J");  // J's request answers route_not_found at 6.5
  // Runs from 5.5 to 6.5, just until J's answer is in. K failed with a 500 at 6 and is waiting for
  // its retry, which J's answer must cancel too.
  runFor(io, clock, std::chrono::seconds(1));
  EXPECT_TRUE(conditions->serverLacksRoute());
  EXPECT_FALSE(conditions->isWatching("J"));
  EXPECT_FALSE(conditions->isWatching("K"));
  EXPECT_EQ(
      log.count(
          "Orvane Print Agent: the server doesn't take printer conditions; not sending them until the app restarts"),
      1u);
  // Seen at 20 and again at 30, this would settle if K were still watched.
  at(20, C::paperJam, "K");
  at(30, C::paperJam, "K");
  runFor(io, clock, std::chrono::seconds(60));
  EXPECT_EQ(sent["K"].size(), 1u);
  EXPECT_EQ(sent["J"].size(), 1u);
  EXPECT_FALSE(conditions->isWatching("K"));
}

TEST_F(ConditionTest, OtherFailuresAreRetriedEvery5Seconds) {
  // None of these four ends the delivery, and the 120 given with the rate limit does not stretch
  // the wait. Attempts at 5, 10, 15 and 20 use up the failures, and the one at 25 succeeds.
  fail("J", ServerError::rateLimited(120));
  fail("J", ServerError::unreachable());
  fail("J", ServerError::other(409, "printer_condition_unavailable", std::nullopt));
  failures["J"].push_back(std::make_exception_ptr(Agent::KeyError::pairingChanged()));
  at(0, C::coverOpen);
  at(5, C::coverOpen);
  // No observation arrives in this time, so the retries run on their own timer.
  runFor(io, clock, std::chrono::seconds(60));
  std::vector<double> times;
  for (auto& s : sent["J"]) times.push_back(s.first);
  EXPECT_EQ(times, (std::vector<double>{5, 10, 15, 20, 25}));
  EXPECT_FALSE(conditions->isDelivering("J"));
}

TEST_F(ConditionTest, SettledDuringTheRequestIsNotMarkedSentAndGoesOutAtOnce) {
  requestTime = std::chrono::seconds(10);
  at(0, C::outOfPaper);
  at(5, C::outOfPaper);  // request 5..15
  at(6, C::paperJam);
  at(11, C::paperJam);  // settles while the first request is under way
  runFor(io, clock, std::chrono::seconds(60));
  // The jam settles at 11, but one request per job runs at a time. When the first ends at 15, the
  // settled condition differs from the one it carried, so the jam goes out at once without another
  // 5 s wait.
  EXPECT_EQ(sent["J"], (std::vector<Sent>{{5, C::outOfPaper}, {15, C::paperJam}}));
}

TEST_F(ConditionTest, ForgettingAJobCancelsItsRetries) {
  failures["J"].push_back(std::make_exception_ptr(ServerError::unreachable()));
  at(0, C::outOfPaper);
  at(5, C::outOfPaper);
  at(7, C::outOfPaper);
  // The attempt at 5 has failed and the next is due at 10, so at 7 the delivery is still open,
  // asleep between attempts.
  EXPECT_TRUE(conditions->isDelivering("J"));
  conditions->forget("J");
  runFor(io, clock, std::chrono::seconds(60));
  EXPECT_EQ(sent["J"].size(), 1u);
  EXPECT_FALSE(conditions->isWatching("J"));
}

}  // namespace
}  // namespace orvane::test
