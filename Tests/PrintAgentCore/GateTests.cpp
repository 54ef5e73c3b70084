/*
 * Checks Agent::authorized, the gate that hands the device key to a server call and turns the
 * outcome into agent state, and then the way status changes reach observers. Most tests pair the
 * agent through the fixture, pass a lambda that answers or throws, and compare the failure, the
 * connection, the stored record and the statuses heard. Calls that must overlap a change of key
 * are spawned as tasks and sleep on a virtual clock, so they move on only while a test runs the io
 * context. The key, the previous pairing and the connection are shared by all calls on an agent,
 * which is why a late answer must not act on a newer pairing.
 */
#include "AgentFixture.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"

namespace orvane::test {
namespace {

using Conn = AgentStatus::Connection;

class Gate : public AgentTest {
 protected:
  // Keeps the heartbeat's first beat pending so that only the calls under test move the state.
  void SetUp() override {
    AgentTest::SetUp();
    // The answer is held for 100 virtual hours, far beyond the seconds these tests run. Answered
    // at once, the beat would connect the agent by itself and hide what the call under test did.
    server.answer("POST heartbeat", {200, R"({"updateRequired":false})", false, std::chrono::hours(100)});
  }
};

// A keyed call that takes `duration`, then answers 1 or throws `error`. Arguments live in the frame.
Task<void> slowCall(std::shared_ptr<Agent> agent, VirtualClock& clock, MonotonicClock::Duration duration,
                    std::optional<ServerError> error = std::nullopt) {
  // A coroutine lambda reads its captures through the closure object, not from its own frame. The
  // closure is a temporary of this co_await expression and so lives until the inner task has
  // ended, across the sleep.
  co_await agent->authorized<int>([&clock, duration, error](DeviceKey) -> Task<int> {
    // The sleep leaves the test time to change the key after it was handed out but before the
    // result is in.
    co_await clock.sleepFor(duration);
    if (error) throw *error;
    co_return 1;
  });
}

// A failure of another type gives false, so one check covers both the type and the kind.
bool isKeyError(std::exception_ptr e, Agent::KeyError::Kind kind) {
  auto* k = failureAs<Agent::KeyError>(e);
  return k && k->kind == kind;
}

TEST_F(Gate, RefusesWithoutAPairingAndNeverRunsTheCall) {
  bool ran = false;
  auto call = [&](DeviceKey) -> Task<int> {
    ran = true;
    co_return 1;
  };
  // Refused twice: first by an agent not yet started, then by one started on the record of a
  // removed pairing. The single check of ran at the end covers both.
  EXPECT_TRUE(isKeyError(gateFailure(call), Agent::KeyError::Kind::notPaired));
  store->record = PairingRecord::removed("gone");
  start();
  EXPECT_TRUE(isKeyError(gateFailure(call), Agent::KeyError::Kind::notPaired));
  EXPECT_FALSE(ran);
}

TEST_F(Gate, HandsTheKeyAndConnects) {
  startPaired("key-A");
  // Pairing alone does not connect; with the heartbeat held back, the state stays at connecting
  // until the call below succeeds.
  EXPECT_EQ(connection(), Conn::connecting);
  std::string seen;
  int v = run(agent->authorized<int>([&](DeviceKey k) -> Task<int> {
    seen = k.rawValue;
    co_return 7;
  }));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(seen, "key-A");
  EXPECT_EQ(connection(), Conn::connected);
}

TEST_F(Gate, ConnectionStateTable) {
  struct Case {
    const char* name;
    ServerError error;
    std::optional<Conn> after;  // nothing: unchanged
  };
  // A 5xx status without an error code counts as unreachable, while the same 503 with a code is an
  // answer from the server and changes nothing. Rate limits and errors about a job, a poll or a
  // pairing code also leave the connection as it was.
  const std::vector<Case> cases = {
      {"503 without code", ServerError::other(503, {}, {}), Conn::unreachable},
      {"500 without code", ServerError::other(500, {}, "x"), Conn::unreachable},
      {"503 with a code", ServerError::other(503, "send_failed", {}), std::nullopt},
      {"404 without code", ServerError::other(404, {}, {}), std::nullopt},
      {"osprel inactive", ServerError::osprelInactive(), Conn::osprelInactive},
      {"update required", ServerError::updateRequired(), Conn::updateRequired},
      {"unexpected response", ServerError::unexpectedResponse(), Conn::unreachable},
      {"unreachable", ServerError::unreachable(), Conn::unreachable},
      {"rate limited", ServerError::rateLimited(5.0), std::nullopt},
      {"job unavailable", ServerError::jobUnavailable(ServerError::Code::jobNotFound), std::nullopt},
      {"poll replaced", ServerError::pollReplaced(), std::nullopt},
      {"not available", ServerError::printAgentNotAvailable("m"), std::nullopt},
      {"code invalid", ServerError::pairingCodeInvalid(), std::nullopt},
  };
  startPaired();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from connected, reached by a real success, so "unchanged" below means still
    // connected.
    run(agent->authorized<int>([](DeviceKey) { return answering(1); }));
    ASSERT_EQ(connection(), Conn::connected);
    auto failure = gateFailure([&](DeviceKey) { return failing(c.error); });
    ASSERT_TRUE(failure);
    // The caller gets the server's own error with its details intact, not a KeyError, because the
    // key has not changed.
    auto* error = failureAs<ServerError>(failure);
    ASSERT_TRUE(error) << describeError(failure);
    EXPECT_EQ(*error, c.error);
    EXPECT_EQ(connection(), c.after.value_or(Conn::connected));
    // A success leaves osprelInactive and updateRequired alone.
    run(agent->authorized<int>([](DeviceKey) { return answering(1); }));
    if (c.after == Conn::osprelInactive || c.after == Conn::updateRequired) {
      EXPECT_EQ(connection(), *c.after);
      // An answered poll ends osprelInactive but not updateRequired, so the two states part here.
      agent->dispatchAnswered();
      if (c.after == Conn::osprelInactive) EXPECT_EQ(connection(), Conn::connected);
      if (c.after == Conn::updateRequired) EXPECT_EQ(connection(), Conn::updateRequired);
      startPaired();  // back to a clean state for the next row
    } else {
      // A plain success is enough to leave unreachable; the rows that changed nothing were
      // connected already.
      EXPECT_EQ(connection(), Conn::connected);
    }
  }
}

TEST_F(Gate, SuccessWhileConnectedTellsNobody) {
  startPaired();
  run(agent->authorized<int>([](DeviceKey) { return answering(1); }));
  // The first call may announce the step from connecting to connected, so counting starts after
  // it.
  auto told = heard.size();
  run(agent->authorized<int>([](DeviceKey) { return answering(1); }));
  EXPECT_EQ(heard.size(), told);
}

TEST_F(Gate, ResultAfterTheKeyChangedIsDropped) {
  startPaired("key-A", "Store A");
  server.answer("POST pairing/redeem", {200, R"({"key":"key-B","storeName":"Store B"})"});
  std::exception_ptr failure;
  bool ended = false;
  // Timeline: the call takes key-A at 0 s, the agent pairs with key-B at 1 s, and the call returns
  // its value at 10 s. The gate then reports pairingChanged instead of handing over the value.
  spawnTask(io.get_executor(), slowCall(agent, clock, std::chrono::seconds(10)),
            [&](std::exception_ptr e) { failure = e; ended = true; });
  runFor(io, clock, std::chrono::seconds(1));
  run(agent->pair("CODE", "Mac", "b.example"));
  // Snapshots taken after the new pairing. If the late success counted for key-B, it would mark
  // Store B as connected and drop the previous pairing with another save.
  auto savesBefore = store->saves.size();
  auto statusBefore = agent->status();
  ASSERT_TRUE(runUntil(io, clock, [&] { return ended; }));
  EXPECT_TRUE(isKeyError(failure, Agent::KeyError::Kind::pairingChanged));
  EXPECT_EQ(agent->status(), statusBefore);
  EXPECT_EQ(store->saves.size(), savesBefore);
  // Store A stays available as the fallback, since key-B has not yet proved itself with a success
  // of its own.
  ASSERT_TRUE(agent->previous());
  EXPECT_EQ(agent->previous()->key, DeviceKey("key-A"));
}

TEST_F(Gate, CancellationAfterTheKeyChangedStaysCancellation) {
  startPaired("key-A");
  server.answer("POST pairing/redeem", {200, R"({"key":"key-B","storeName":"Store B"})"});
  std::exception_ptr failure;
  bool ended = false;
  auto handle = spawnTask(io.get_executor(), slowCall(agent, clock, std::chrono::seconds(10)),
                          [&](std::exception_ptr e) { failure = e; ended = true; });
  runFor(io, clock, std::chrono::seconds(1));
  run(agent->pair("CODE", "Mac", std::nullopt));
  // Here both reasons to fail hold at once, a changed key and a cancelled call. Cancellation must
  // win, so that whoever cancelled the task does not see a pairing error.
  handle.cancel();
  ASSERT_TRUE(runUntil(io, clock, [&] { return ended; }));
  EXPECT_TRUE(isCancellation(failure));
}

TEST_F(Gate, FirstSuccessAfterAReplacingPairingDropsPreviousOnce) {
  startPaired("key-B", "Store B", std::nullopt, Pairing{DeviceKey("key-A"), "Store A", "a.example"});
  run(agent->authorized<int>([](DeviceKey) { return answering(1); }));
  // The one save is the record without its previous pairing; the second success finds nothing left
  // to drop and writes nothing.
  ASSERT_EQ(store->saves.size(), 1u);
  EXPECT_EQ(store->saves[0], PairingRecord::paired(DeviceKey("key-B"), "Store B", std::nullopt, std::nullopt));
  EXPECT_FALSE(agent->previous());
  run(agent->authorized<int>([](DeviceKey) { return answering(1); }));
  EXPECT_EQ(store->saves.size(), 1u);
}

TEST_F(Gate, FailingSavesAreIgnoredOnTheGatePaths) {
  startPaired("key-B", "Store B", std::nullopt, Pairing{DeviceKey("key-A"), "Store A", "a.example"});
  store->failSaves = true;
  EXPECT_EQ(run(agent->authorized<int>([](DeviceKey) { return answering(3); })), 3);
  // The previous pairing is dropped in memory although the save failed. So the removal that
  // follows finds nothing to fall back to and ends in the removed status with the server's
  // message.
  EXPECT_FALSE(agent->previous());
  auto failure = gateFailure([](DeviceKey) { return failing(ServerError::deviceRemoved("bye")); });
  EXPECT_EQ(agent->status(), AgentStatus::removed("bye"));
}

TEST_F(Gate, DeviceRemovedFallsBackToThePreviousPairing) {
  startPaired("key-B", "Store B", "b.example", Pairing{DeviceKey("key-A"), "Store A", "a.example"});
  auto failure = gateFailure([](DeviceKey) { return failing(ServerError::deviceRemoved("")); });
  // The caller learns that the pairing changed, not that the device was removed, because the agent
  // still has a pairing to work with.
  EXPECT_TRUE(isKeyError(failure, Agent::KeyError::Kind::pairingChanged));
  EXPECT_EQ(agent->status(), AgentStatus::paired("Store A", Conn::connecting));
  EXPECT_EQ(agent->key(), DeviceKey("key-A"));
  EXPECT_EQ(agent->storeDomain(), "a.example");
  EXPECT_FALSE(agent->previous());
  // The key, store name and domain return together, and the saved record has no previous pairing,
  // so a second removal could not fall back again.
  EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("key-A"), "Store A", "a.example", std::nullopt));
  EXPECT_TRUE(agent->heartbeatRunning());
}

TEST_F(Gate, DeviceRemovedWithoutPreviousForgets) {
  startPaired();
  ASSERT_TRUE(agent->heartbeatRunning());
  auto failure = gateFailure([](DeviceKey) { return failing(ServerError::deviceRemoved("")); });
  auto* error = failureAs<ServerError>(failure);
  ASSERT_TRUE(error) << describeError(failure);
  // Without a fallback the caller gets the server's error itself, unlike in the test above.
  EXPECT_EQ(*error, ServerError::deviceRemoved(""));
  EXPECT_EQ(agent->status(), AgentStatus::removed(""));
  EXPECT_FALSE(agent->key());
  EXPECT_FALSE(agent->storeDomain());
  EXPECT_EQ(store->record, PairingRecord::removed(""));
  // Cancelling the heartbeat takes effect only when its task next runs, hence this second before
  // the check.
  runFor(io, clock, std::chrono::seconds(1));
  EXPECT_FALSE(agent->heartbeatRunning());
}

TEST_F(Gate, TwoCallsAnsweredDeviceRemovedActOnce) {
  startPaired("key-B", "Store B", std::nullopt, Pairing{DeviceKey("key-A"), "Store A", std::nullopt});
  std::vector<std::exception_ptr> failures;
  // Both calls carry key-B and are answered at 1 s and 2 s. By the second answer the agent is on
  // key-A, so the removal concerns a key no longer in use.
  for (int i = 0; i < 2; ++i)
    spawnTask(io.get_executor(), slowCall(agent, clock, std::chrono::seconds(1 + i), ServerError::deviceRemoved("")),
              [&](std::exception_ptr e) { failures.push_back(e); });
  ASSERT_TRUE(runUntil(io, clock, [&] { return failures.size() == 2; }));
  EXPECT_TRUE(isKeyError(failures[0], Agent::KeyError::Kind::pairingChanged));
  EXPECT_TRUE(isKeyError(failures[1], Agent::KeyError::Kind::pairingChanged));
  // Fell back once, to A; the second answer did not forget A.
  EXPECT_EQ(agent->status(), AgentStatus::paired("Store A", Conn::connecting));
  EXPECT_EQ(store->saves.size(), 1u);
}

TEST_F(Gate, NonServerErrorsPassThroughUnchanged) {
  startPaired();
  auto failure = gateFailure([](DeviceKey) -> Task<int> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception comes out of the awaited task rather than out of the call that creates it.
    throw std::runtime_error("disk full");
    co_return 0;
  });
  auto* error = failureAs<std::runtime_error>(failure);
  ASSERT_TRUE(error) << describeError(failure);
  EXPECT_STREQ(error->what(), "disk full");
  // A local failure says nothing about the server, so the connection stays where it was.
  EXPECT_EQ(connection(), Conn::connecting);
}

TEST_F(AgentTest, StartWithoutARecordTellsNobody) {
  start();
  EXPECT_EQ(agent->status(), AgentStatus::unpaired());
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(agent->heartbeatRunning());
}

TEST_F(AgentTest, StartWithARemovedRecordTellsEachObserverOnce) {
  std::vector<AgentStatus> second;
  agent->observeStatus([&](const AgentStatus& s) { second.push_back(s); });
  store->record = PairingRecord::removed("Removed by the store");
  start();
  EXPECT_EQ(heard, std::vector<AgentStatus>{AgentStatus::removed("Removed by the store")});
  EXPECT_EQ(second, heard);
  EXPECT_FALSE(agent->heartbeatRunning());
}

TEST_F(AgentTest, ObserverAddedDuringAWalkHearsTheNextChange) {
  std::vector<AgentStatus> late;
  bool added = false;
  agent->observeStatus([&](const AgentStatus&) {
    // The flag keeps the second walk from adding another observer, which would blur what late
    // hears.
    if (!added) {
      added = true;
      agent->observeStatus([&](const AgentStatus& s) { late.push_back(s); });
    }
  });
  store->record = PairingRecord::removed("x");
  start();
  EXPECT_TRUE(late.empty());
  // A different message makes the second start a real change; the late observer hears just that
  // one, not the status announced while it was being added.
  store->record = PairingRecord::removed("y");
  start();
  EXPECT_EQ(late, std::vector<AgentStatus>{AgentStatus::removed("y")});
}

TEST_F(AgentTest, NestedChangeIsAnnouncedInFullAndEachObserverKeepsTheValueOfItsMoment) {
  // A name too long to live inside the string itself: the payload is on the heap.
  const std::string name = "The Corner Shop on the Long High Street";
  startPaired("key-A", name);
  runFor(io, clock, std::chrono::seconds(1));  // the first beat connects
  heard.clear();

  // Observer 2 answers "osprel inactive" with a change of its own (an answered poll ends it).
  std::vector<AgentStatus> second, third;
  std::string keptName;
  agent->observeStatus([&](const AgentStatus& s) {
    const auto* paired = s.pairedValue();
    ASSERT_NE(paired, nullptr);
    const std::string_view nameInValue = paired->storeName;  // points into the payload
    // A copy to compare with, since s refers to the value handed in, and the nested change below
    // must leave that untouched.
    const AgentStatus before = s;
    if (paired->connection == Conn::osprelInactive) agent->dispatchAnswered();
    // The nested change neither rewrote nor freed the value this observer was handed.
    EXPECT_EQ(s, before);
    // Read after the nested change on purpose: had the payload been freed, this view would dangle.
    keptName = nameInValue;
    second.push_back(s);
  });
  agent->observeStatus([&](const AgentStatus& s) { third.push_back(s); });

  EXPECT_NE(gateFailure([](DeviceKey) { return failing(ServerError::osprelInactive()); }), nullptr);
  const auto osprel = AgentStatus::paired(name, Conn::osprelInactive);
  const auto connected = AgentStatus::paired(name, Conn::connected);
  EXPECT_EQ(keptName, name);
  // The first observer hears both; the nested walk is told in full at once; the observer after
  // the one that changed it hears the newer status twice (nested walk, then the outer one).
  EXPECT_EQ(heard, (std::vector<AgentStatus>{osprel, connected}));
  // The push comes after the nested call, so the inner walk records connected first and the outer
  // one osprelInactive second.
  EXPECT_EQ(second, (std::vector<AgentStatus>{connected, osprel}));
  EXPECT_EQ(third, (std::vector<AgentStatus>{connected, connected}));
  EXPECT_EQ(agent->status(), connected);
}

}  // namespace
}  // namespace orvane::test
