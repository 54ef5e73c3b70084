// The agent's calls to its pairing store: made off the executor, in order, and a store that does
// not answer at start is asked again instead of being read as "not paired".
#include <asio/post.hpp>

#include "AgentFixture.hpp"
#include "Support/LogCapture.hpp"

namespace orvane::test {
namespace {

using Conn = AgentStatus::Connection;
using namespace std::chrono_literals;

// This answer has no storeDomain. The texts go in unescaped, so they must hold no quotes or
// backslashes.
std::string redeemAnswer(const std::string& key, const std::string& store) {
  return R"({"key":")" + key + R"(","storeName":")" + store + R"("})";
}

// Remembers when each load was made, in seconds of virtual time.
class TimedStore : public MemoryPairingStore {
 public:
  // The clock is kept by reference and must outlive the store.
  explicit TimedStore(VirtualClock& clock) : clock_(clock) {}
  std::optional<PairingRecord> load() override {
    {
      // The time is noted before the load is passed on, so loads that are held or not answered
      // count too. The block ends the lock first: a held load would otherwise keep the mutex, and
      // at() would wait for it.
      std::lock_guard lock(mutex_);
      at_.push_back(clock_.elapsed());
    }
    return MemoryPairingStore::load();
  }
  std::vector<double> at() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  VirtualClock& clock_;
  // Loads run off the executor while the test reads the times, so both sides lock. It is mutable
  // because at() is const.
  mutable std::mutex mutex_;
  std::vector<double> at_;
};

class StoreCalls : public AgentTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, so that the fixture's agent is built on this store. Tests
    // that count loads through timed rely on it.
    store = timed;
    AgentTest::SetUp();
    server.answer("POST heartbeat", {200, R"({"updateRequired":false})", false, std::chrono::hours(100)});
  }

  // Runs the loop until `hold` has its store call in flight, then proves the executor still runs
  // other work while the call waits, and lets the call go.
  void expectExecutorRunsWhileHeld(const std::shared_ptr<StoreHold>& hold) {
    // A fatal failure leaves only this helper. The calling test goes on.
    ASSERT_TRUE(runUntil(io, clock, [&] { return hold->entered(); }, 1h)) << "the store call was never made";
    bool ran = false;
    // If the store call sat on the executor, this job could not run before the hold let go.
    asio::post(io, [&] { ran = true; });
    EXPECT_TRUE(runUntil(io, clock, [&] { return ran; }, 1h));
    hold->release();
    EXPECT_FALSE(hold->timedOut()) << "the store call blocked the executor";
  }

  // The same object as store, kept under its own type to reach at(). The clock belongs to the base
  // fixture and therefore exists before this member is initialised.
  std::shared_ptr<TimedStore> timed = std::make_shared<TimedStore>(clock);
};

// Each row makes one kind of store call and holds it, the helper shows that the loop keeps
// running, and check then confirms that the released call still had its effect.
TEST_F(StoreCalls, EveryStoreCallLeavesTheExecutorFree) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<StoreHold>)> begin;  // makes the held call
    std::function<void()> check;                              // once it was let go
  };
  const Case cases[] = {
      {"the load at start",
       [this](std::shared_ptr<StoreHold> hold) {
         store->record = PairingRecord::paired(DeviceKey("key-A"), "Store A", std::nullopt, std::nullopt);
         store->holdLoad = hold;
         agent->start();
       },
       [this] {
         runUntil(io, clock, [&] { return !agent->isLoading(); });
         EXPECT_EQ(agent->status(), AgentStatus::paired("Store A", Conn::connecting));
       }},
      {"the save of a new pairing",
       [this](std::shared_ptr<StoreHold> hold) {
         server.answer("POST pairing/redeem", {200, redeemAnswer("key-N", "New Shop")});
         store->holdSave = hold;
         // Spawned, not run to its end: pair cannot finish until the hold is released, and that
         // happens only later in the helper.
         spawnTask(io.get_executor(), agent->pair("CODE", "Desk", std::nullopt));
       },
       [this] {
         runUntil(io, clock, [&] { return agent->status().isPaired(); });
         EXPECT_EQ(agent->status(), AgentStatus::paired("New Shop", Conn::connected));
         EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("key-N"), "New Shop", std::nullopt, std::nullopt));
       }},
      {"the save that drops the previous pairing",
       [this](std::shared_ptr<StoreHold> hold) {
         startPaired("key-B", "Store B", std::nullopt, Pairing{DeviceKey("key-A"), "Store A", std::nullopt});
         // Set after startPaired, so that the held call is the one made by the task below.
         store->holdSave = hold;
         // The agent is passed as a parameter and not captured. Parameters are moved into the
         // coroutine's frame, while captures would die with the lambda object at the end of this
         // statement.
         spawnTask(io.get_executor(), [](std::shared_ptr<Agent> agent) -> Task<void> {
           // A call that succeeds with the current key is what makes the agent drop the previous
           // pairing and save the record without it.
           co_await agent->authorized<int>([](DeviceKey) { return answering(1); });
         }(agent));
       },
       [this] {
         runFor(io, clock, 1s);
         EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("key-B"), "Store B", std::nullopt, std::nullopt));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and agent for each row. The rows capture this and not the objects, so begin and
    // check see the ones made here.
    store = std::make_shared<MemoryPairingStore>();
    agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test", "1.0", server.transport()), store, 30s,
                          [this] { return queues; }, clock);
    auto hold = std::make_shared<StoreHold>();
    c.begin(hold);
    expectExecutorRunsWhileHeld(hold);
    c.check();
    agent.reset();
    // Lets work still queued for the dropped agent run out before the next row uses the same loop.
    runFor(io, clock, 1s);
  }
}

TEST_F(StoreCalls, AStoreThatDoesNotAnswerIsAskedAgainOnABackOffAndNothingSettlesMeanwhile) {
  // Four different reasons for not answering, all handled alike: none of them may be taken for an
  // empty store.
  const std::int32_t statuses[] = {KeychainError::locked, KeychainError::noProvider, KeychainError::timedOut,
                                   KeychainError::failed};
  for (std::int32_t status : statuses) {
    SCOPED_TRACE(status);
    // A new store per status, so that its list of load times starts empty.
    timed = std::make_shared<TimedStore>(clock);
    store = timed;
    heard.clear();
    agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test", "1.0", server.transport()), store, 30s,
                          [this] { return queues; }, clock, Agent::LoadRetry{2s, 15s});
    agent->observeStatus([this](const AgentStatus& s) { heard.push_back(s); });
    // A removed record differs from the initial unpaired status, so a failure read as "nothing
    // stored" could not pass for the right result.
    store->record = PairingRecord::removed("Removed in the store");
    store->unansweredStatus = status;
    // With waits of 2, 4, 8, 15 and 15 s the loads fall at 0, 2, 6, 14, 29 and 44 s. The fourth
    // doubling would give 16 and is capped. The first five fail, so at 40 s the agent is still
    // loading and the sixth load settles it.
    store->unansweredLoads = 5;
    LogCapture log;
    // The virtual clock runs on from one status to the next, so load times are compared relative
    // to this start.
    const double startedAt = clock.elapsed();

    agent->start();
    runFor(io, clock, 40s);
    // Not yet answered: nobody was told anything, and the gate still refuses.
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(agent->isLoading());
    EXPECT_EQ(agent->status(), AgentStatus::unpaired());

    runUntil(io, clock, [&] { return !agent->isLoading(); });
    std::vector<double> offsets;
    for (double at : timed->at()) offsets.push_back(at - startedAt);
    EXPECT_EQ(offsets, (std::vector<double>{0, 2, 6, 14, 29, 44}));  // doubling, capped at 15 s
    EXPECT_EQ(heard, std::vector<AgentStatus>{AgentStatus::removed("Removed in the store")});
    // One line for the one kind of failure, not one per attempt; the status is in it.
    EXPECT_EQ(log.count("the pairing could not be read from the keyring yet"), 1u);
    EXPECT_EQ(log.count(std::to_string(status)), 1u);
    agent.reset();
    runFor(io, clock, 1s);
  }
}

TEST_F(StoreCalls, AKeyedCallMadeWhileTheRecordLoadsWaitsForIt) {
  store->record = PairingRecord::paired(DeviceKey("key-A"), "Store A", std::nullopt, std::nullopt);
  store->unansweredLoads = 2;
  auto hold = std::make_shared<StoreHold>();
  store->holdLoad = hold;
  agent->start();
  std::optional<std::string> usedKey;
  std::exception_ptr failure;
  bool ended = false;
  spawnTask(io.get_executor(), [](std::shared_ptr<Agent> agent, std::optional<std::string>& usedKey) -> Task<void> {
    // This closure may capture, because it lives until the awaited call has ended. The reference
    // leads to the test's local variable, which outlasts the task since the test waits for ended.
    co_await agent->authorized<int>([&usedKey](DeviceKey key) -> Task<int> {
      usedKey = key.rawValue;
      co_return 1;
    });
  }(agent, usedKey), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  ASSERT_TRUE(runUntil(io, clock, [&] { return hold->entered(); }, 1h));
  // Gives the waiting call a turn of the loop in which it could wrongly end, before ended is
  // checked.
  bool ran = false;
  asio::post(io, [&] { ran = true; });
  runUntil(io, clock, [&] { return ran; }, 1h);
  EXPECT_FALSE(ended);  // neither refused as not paired nor run without a key
  hold->release();
  ASSERT_TRUE(runUntil(io, clock, [&] { return ended; }, 1h));  // past two loads not answered
  // Two loads without an answer and the one that delivered the record.
  EXPECT_EQ(timed->at().size(), 3u);
  EXPECT_FALSE(failure);
  EXPECT_EQ(usedKey, "key-A");
  EXPECT_EQ(agent->status(), AgentStatus::paired("Store A", Conn::connected));
}

// An empty store is an answer, unlike a failed load: a whole hour brings neither a second load nor
// a log line.
TEST_F(StoreCalls, NothingStoredSettlesAtOnceWithoutAnotherLoad) {
  LogCapture log;
  start();
  runFor(io, clock, 1h);
  EXPECT_EQ(timed->at().size(), 1u);
  EXPECT_EQ(agent->status(), AgentStatus::unpaired());
  EXPECT_TRUE(log.lines().empty());
}

// The pairing that a new one replaces must be known to the redeem: a pairing made while the store
// does not answer waits for the record, then replaces it with its key.
TEST_F(StoreCalls, APairingMadeWhileTheStoreDoesNotAnswerWaitsForTheRecordAndReplacesIt) {
  store->record = PairingRecord::paired(DeviceKey("key-old"), "Old Shop", std::nullopt, std::nullopt);
  store->unansweredLoads = 3;
  agent->start();
  runFor(io, clock, 3s);
  ASSERT_TRUE(agent->isLoading());

  server.answer("POST pairing/redeem", {200, redeemAnswer("key-new", "New Shop")});
  bool ended = false;
  std::exception_ptr failure;
  spawnTask(io.get_executor(), agent->pair("CODE", "Desk", std::nullopt), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  runFor(io, clock, 1s);
  EXPECT_TRUE(server.to("POST pairing/redeem").empty()) << "redeemed before the stored pairing was read";
  ASSERT_TRUE(runUntil(io, clock, [&] { return ended; }, 1h));
  EXPECT_FALSE(failure);
  EXPECT_FALSE(agent->isLoading());
  auto redeems = server.to("POST pairing/redeem");
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_EQ(redeems[0].header("authorization"), std::optional<std::string>("Bearer key-old"));
  EXPECT_EQ(agent->status(), AgentStatus::paired("New Shop", Conn::connected));
  EXPECT_EQ(agent->key(), DeviceKey("key-new"));
  EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("key-new"), "New Shop", std::nullopt,
                                                 Pairing{DeviceKey("key-old"), "Old Shop", std::nullopt}));
}

// Two changes overlap: key-B is being saved when key-A is reported removed. Whatever is written
// for key-A in between, the finished pairing must have the last word in both status and store.
TEST_F(StoreCalls, ASaveOfTheReplacedPairingWrittenDuringAPairingDoesNotOutliveIt) {
  startPaired("key-A", "Store A", std::nullopt);
  server.answer("POST pairing/redeem", {200, redeemAnswer("key-B", "Store B")});
  auto hold = std::make_shared<StoreHold>();
  store->holdSave = hold;
  bool paired = false;
  spawnTask(io.get_executor(), [](std::shared_ptr<Agent> agent, bool& paired) -> Task<void> {
    co_await agent->pair("CODE", "Desk", std::nullopt);
    paired = true;
  }(agent, paired));
  ASSERT_TRUE(runUntil(io, clock, [&] { return hold->entered(); }, 1h));

  // While the new pairing is being saved, the old key is told its device was removed.
  spawnTask(io.get_executor(), [](std::shared_ptr<Agent> agent) -> Task<void> {
    // The refusal is expected, so the handler passed to spawnTask discards the exception.
    co_await agent->authorized<int>([](DeviceKey) { return failing(ServerError::deviceRemoved("gone")); });
  }(agent), [](std::exception_ptr) {});
  // The removal shows in the status although the save of key-B is still held.
  ASSERT_TRUE(runUntil(io, clock, [&] { return agent->status() == AgentStatus::removed("gone"); }, 1h));
  hold->release();
  ASSERT_TRUE(runUntil(io, clock, [&] { return paired; }, 1h));
  // Leaves time for a late save to land, which would then spoil the record checked below.
  runFor(io, clock, 1s);

  // The replaced pairing is still recorded as previous, even though its key was reported removed
  // meanwhile.
  const auto expected = PairingRecord::paired(DeviceKey("key-B"), "Store B", std::nullopt, Pairing{DeviceKey("key-A"), "Store A", std::nullopt});
  EXPECT_EQ(agent->status(), AgentStatus::paired("Store B", Conn::connected));
  EXPECT_EQ(store->record, expected);
}

}  // namespace
}  // namespace orvane::test
