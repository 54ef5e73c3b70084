#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <asio/io_context.hpp>

#include "KeyringSession.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/KeychainPairingStore.hpp"
#include "PrintAgentCore/PairingFlow.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ScriptedServer.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Items = std::vector<std::map<std::string, std::string>>;

// Both keys start with "dk_", the text that TheKeyIsNeverLoggedOrPrinted searches for; keys
// without it would let that test pass for nothing.
const PairingRecord kFirst = PairingRecord::paired(DeviceKey("dk_first_secret"), "Acme Shop", "acme.example", std::nullopt);
const PairingRecord kSecond = PairingRecord::paired(DeviceKey("dk_second_secret"), "Beta Shop", std::nullopt,
                                                    Pairing{DeviceKey("dk_first_secret"), "Acme Shop", std::nullopt});

// The process id keeps parallel runs apart and the test name keeps tests apart: process 4321
// running Locked gets "com.orvane.printagent.tests.4321.Locked". Call it only while a test is
// current, as current_test_info() is null otherwise.
std::string uniqueService() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return "com.orvane.printagent.tests." + std::to_string(getpid()) + "." + info->name();
}

// Gives 0 when the save returns and the error's status when it throws KeychainError, so that tests
// can compare a plain number. An exception of another type passes through and fails the test.
std::int32_t saveStatus(KeychainPairingStore& store, const PairingRecord& record) {
  try {
    store.save(record);
  } catch (const KeychainError& e) {
    return e.status;
  }
  return 0;
}

// 0 when the keyring answered (with a record or with none).
std::int32_t loadStatus(KeychainPairingStore& store) {
  try {
    store.load();
  } catch (const KeychainError& e) {
    return e.status;
  }
  return 0;
}

// The keyring that the test rig runs for the whole suite (rig/setup.d/10-keyring.sh).
class SessionKeyring : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "No session bus: run the suite through rig/test, which starts the keyring";
  }
  // Clears only the account "pairing"; a test that stores under another account has to clear that
  // item itself.
  void TearDown() override { test::runProcess({"secret-tool", "clear", "service", service, "account", "pairing"}); }

  // Must stay declared before store, which is initialised from it.
  std::string service = uniqueService();
  KeychainPairingStore store{service};


  // Lists every match because of --all, so a duplicate item shows up in the size instead of hiding
  // behind the first hit.
  Items items(const std::string& account = "pairing") const {
    auto r = test::runProcess({"secret-tool", "search", "--all", "service", service, "account", account});
    return test::parseSecretToolSearch(r.output);
  }
  // The secret travels through standard input, where secret-tool reads it. The label is one that
  // ItemOfAnotherProgramIsFoundByServiceAndAccount can recognise after a save.
  void storeWithSecretTool(const std::string& account, const std::string& data) const {
    auto r = test::runProcess(
        {"secret-tool", "store", "--label=written elsewhere", "service", service, "account", account}, {}, data);
    ASSERT_EQ(r.exitCode, 0);
  }
};

TEST_F(SessionKeyring, FirstSaveAddsLaterSavesUpdateTheSameItem) {
  EXPECT_EQ(store.account, "pairing");
  EXPECT_FALSE(store.load());
  EXPECT_TRUE(items().empty());

  store.save(kFirst);
  auto afterAdd = items();
  ASSERT_EQ(afterAdd.size(), 1u);
  EXPECT_EQ(JSON::parse(afterAdd[0]["secret"]), kFirst.toJSON());
  EXPECT_EQ(store.load(), kFirst);

  store.save(kSecond);
  auto afterUpdate = items();
  ASSERT_EQ(afterUpdate.size(), 1u);
  // One item alone would also fit a delete followed by an add; the unchanged path and creation
  // time show an update in place.
  EXPECT_EQ(afterUpdate[0]["path"], afterAdd[0]["path"]);
  EXPECT_EQ(afterUpdate[0]["created"], afterAdd[0]["created"]);
  EXPECT_EQ(JSON::parse(afterUpdate[0]["secret"]), kSecond.toJSON());
  EXPECT_EQ(store.load(), kSecond);

  // A removal is written over the pairing, never deleting the item.
  store.save(PairingRecord::removed(""));
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(store.load(), PairingRecord::removed(""));
  // A second store value with the same names sees the same item.
  EXPECT_EQ(KeychainPairingStore(service).load(), PairingRecord::removed(""));
}

TEST_F(SessionKeyring, ItemOfAnotherProgramIsFoundByServiceAndAccount) {
  storeWithSecretTool("pairing", R"({"removed":{"message":"From elsewhere"}})");
  EXPECT_EQ(store.load(), PairingRecord::removed("From elsewhere"));
  auto before = items();

  // The save updates that very item.
  store.save(kFirst);
  auto after = items();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["path"], before[0]["path"]);
  // The other program's label survives the save, so the item was matched by its attributes and
  // only its content was replaced.
  EXPECT_EQ(after[0]["label"], "written elsewhere");
  EXPECT_EQ(store.load(), kFirst);
}

TEST_F(SessionKeyring, UnreadableDataLoadsAsNone) {
  // The cases are text that is not JSON, no data, a pairing with only a key, a record that claims
  // both states, and a byte that is not valid UTF-8. Each one replaces the item of the previous
  // round, which the size check below confirms.
  for (const std::string data : {"not json", "", R"({"paired":{"key":"k"}})", R"({"paired":{},"removed":{}})",
                                 "{\"removed\":{\"message\":\"\xFF\"}}"}) {
    SCOPED_TRACE(data);
    storeWithSecretTool("pairing", data);
    ASSERT_EQ(items().size(), 1u);
    EXPECT_FALSE(store.load());
  }
  // And the next save overwrites it in place.
  store.save(kFirst);
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(store.load(), kFirst);
}

// The foreign account and service both begin with the real names, so a lookup by prefix instead of
// by whole value would fail here.
TEST_F(SessionKeyring, OtherAccountsAndServicesDoNotMatch) {
  storeWithSecretTool("pairing-old", kFirst.toJSON().dump());
  KeychainPairingStore otherService(service + ".other");
  EXPECT_FALSE(store.load());

  store.save(kSecond);
  EXPECT_EQ(items("pairing-old").size(), 1u);
  EXPECT_EQ(JSON::parse(items("pairing-old")[0]["secret"]), kFirst.toJSON());
  EXPECT_EQ(items().size(), 1u);
  EXPECT_FALSE(otherService.load());
  // TearDown does not reach this account.
  test::runProcess({"secret-tool", "clear", "service", service, "account", "pairing-old"});
}

TEST_F(SessionKeyring, TheKeyIsNeverLoggedOrPrinted) {
  test::LogCapture log;
  testing::internal::CaptureStderr();
  store.save(kSecond);
  auto loaded = store.load();
  // End the capture before an assertion can leave the test, or stderr would stay redirected for
  // the tests that follow.
  const std::string stderrText = testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded, kSecond);
  EXPECT_EQ(log.count("dk_"), 0u);
  EXPECT_EQ(stderrText.find("dk_"), std::string::npos);
}

// States that must not reach the shared keyring run in a child process on a bus of their own.
void expectChildPasses(const std::string& name, const std::string& busAddress) {
  auto result = test::runChildTest(name, busAddress);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // An exit code of 0 is not enough: a child that skipped its test, or whose filter matched
  // nothing, also exits with 0 but reports 0 passed tests.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(PrivateKeyring, LockedKeyringRefusesSavesAndLoadsAsNotAnswered) {
  test::PrivateKeyring keyring;
  expectChildPasses("Locked", keyring.address());
}

// Covers a bus on which nobody offers the service and an address with no bus behind it; the store
// must report both with the same status.
TEST(PrivateKeyring, NoProviderFailsClearly) {
  test::PrivateBus emptyBus;
  expectChildPasses("NoProvider", emptyBus.address());
  expectChildPasses("NoProvider", "unix:path=/nonexistent/orvane/bus");
}

// One daemon serves both children, so the second shows that it still works after calls were
// abandoned. Their service names differ, so a save from the first cannot disturb the item count in
// the second.
TEST(PrivateKeyring, HungProviderIsCancelled) {
  test::PrivateKeyring keyring;
  keyring.freeze();
  expectChildPasses("Hung", keyring.address());
  keyring.thaw();
  expectChildPasses("Recovered", keyring.address());
}

// At a desktop login the agent may start before the keyring is up or unlocked: it must wait
// for it, not read the silence as "never paired".
TEST(PrivateKeyring, TheAgentWaitsForAKeyringStartedLate) { expectChildPasses("AgentWaitsForAKeyringStartedLate", ""); }
TEST(PrivateKeyring, TheAgentWaitsForALockedKeyringUnlockedLater) {
  expectChildPasses("AgentWaitsForALockedKeyringUnlockedLater", "");
}
// A pairing started then (by a link or the menu) must replace the stored pairing, not lose it.
TEST(PrivateKeyring, APairingStartedBeforeAKeyringStartedLateReplacesTheStoredPairing) {
  expectChildPasses("PairingWaitsForAKeyringStartedLate", "");
}
TEST(PrivateKeyring, APairingStartedWhileTheKeyringIsLockedReplacesTheStoredPairing) {
  expectChildPasses("PairingWaitsForALockedKeyring", "");
}

// Replaces both hooks of the base. A skip in SetUp keeps the body from running in the parent, and
// TearDown leaves the item alone, since the keyring is discarded with its bus and may be absent or
// frozen by then.
class KeychainChild : public SessionKeyring {
 protected:
  void SetUp() override {
    if (!test::isChildProcess()) GTEST_SKIP() << "runs inside the PrivateKeyring tests";
  }
  void TearDown() override {}
};

TEST_F(KeychainChild, Locked) {
  store.save(kFirst);
  auto before = items();
  ASSERT_EQ(before.size(), 1u);

  test::lockLoginCollection();
  EXPECT_EQ(saveStatus(store, kSecond), KeychainError::locked);
  // The pairing is there but cannot be read: that is not "never paired".
  EXPECT_EQ(loadStatus(store), KeychainError::locked);
  auto after = items();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["path"], before[0]["path"]);
  // An unchanged modification time shows that the refused save did not touch the item.
  EXPECT_EQ(after[0]["modified"], before[0]["modified"]);

  // With no item yet, the add into the locked collection fails the same way and adds nothing.
  KeychainPairingStore fresh(service + ".fresh");
  EXPECT_EQ(loadStatus(fresh), 0);  // nothing stored under these names: a plain "none"
  EXPECT_FALSE(fresh.load());
  EXPECT_EQ(saveStatus(fresh, kFirst), KeychainError::locked);
  // Searches by service without an account, so an item added under an unexpected account would be
  // found too.
  EXPECT_TRUE(test::parseSecretToolSearch(
                  test::runProcess({"secret-tool", "search", "--all", "service", fresh.service}).output)
                  .empty());
}

TEST_F(KeychainChild, NoProvider) {
  EXPECT_EQ(loadStatus(store), KeychainError::noProvider);
  try {
    store.save(kFirst);
    ADD_FAILURE() << "saved without a provider";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.status, KeychainError::noProvider) << e.what();
    EXPECT_NE(std::string(e.what()).find("No Secret Service"), std::string::npos) << e.what();
  }
}

TEST_F(KeychainChild, Hung) {
  KeychainPairingStore impatient(service, 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(saveStatus(impatient, kFirst), KeychainError::timedOut);
  EXPECT_EQ(loadStatus(impatient), KeychainError::timedOut);
  // Far below the bus's own time-out of 25 s and more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(KeychainChild, Recovered) {
  store.save(kFirst);
  EXPECT_EQ(store.load(), kFirst);
  EXPECT_EQ(items().size(), 1u);
}

// An agent over the keyring of this process's session bus, on the real clock, retrying fast.
class AgentOnKeyring {
 public:
  explicit AgentOnKeyring(const std::string& service) {
    server.answer("POST heartbeat", {200, R"({"updateRequired":false})"});
    server.answer("PUT printers", {200, R"({"ok":true})"});
    agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test", "1.0", server.transport()),
                          std::make_shared<KeychainPairingStore>(service, 2s), 1h,
                          [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); },
                          MonotonicClock::system(), Agent::LoadRetry{20ms, 100ms});
    // The callback holds a plain pointer to this object, so the agent must be gone before heard
    // is.
    agent->observeStatus([this](const AgentStatus& s) { heard.push_back(s); });
  }
  // Drops the agent first, then runs the loop for a moment so that handlers still queued finish
  // while the server and the list exist.
  ~AgentOnKeyring() {
    agent.reset();
    io.restart();
    io.run_for(100ms);
  }
  // Runs the loop in slices of 5 ms and tests the condition between them; false means the limit
  // passed first.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // A context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io.restart();
      // The pause keeps the loop from spinning when there is no work to wait for.
      if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  asio::io_context io;
  test::VirtualClock unused;  // the scripted server's; nothing here sleeps on it
  test::ScriptedServer server{unused};
  std::shared_ptr<Agent> agent;
  std::vector<AgentStatus> heard;
};

// Waits for a few loads that the keyring did not answer, with nothing settled meanwhile.
void expectWaitingFor(AgentOnKeyring& run, test::LogCapture& log, const std::string& status) {
  // Has to match the agent's log text.
  const std::string line = "the pairing could not be read from the keyring yet";
  ASSERT_TRUE(run.runUntil([&] { return log.count(line) > 0; })) << "no load was tried";
  run.runUntil([] { return false; }, 300ms);  // several more attempts
  // Still one line after repeated attempts: the same failure is logged once, not on each retry.
  EXPECT_EQ(log.count(line), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.count(status), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(run.agent->isLoading());
  // The status alone reads like a device that was never paired; isLoading() is what tells the two
  // apart.
  EXPECT_EQ(run.agent->status(), AgentStatus::unpaired());
  EXPECT_TRUE(run.heard.empty());
}

// The record must be a paired one, as the pointer from as() is used unchecked. Testing the first
// status heard proves that no unpaired state was announced on the way.
void expectSettledFrom(AgentOnKeyring& run, const PairingRecord& record) {
  ASSERT_TRUE(run.runUntil([&] { return !run.agent->isLoading(); })) << "the load never settled";
  const auto* paired = record.as<PairingRecord::Paired>();
  ASSERT_FALSE(run.heard.empty());
  EXPECT_EQ(run.heard.front(), AgentStatus::paired(paired->storeName, AgentStatus::Connection::connecting));
  EXPECT_EQ(run.agent->key(), paired->key);
  EXPECT_TRUE(run.agent->heartbeatRunning());
}

// Stores a pairing in a keyring of this process's own that then does not answer (stopped, or its
// collection locked), starts an agent over it and waits while its loads are refused; `then` is
// handed the agent and the step that makes the keyring answer again.
void whileTheKeyringDoesNotAnswer(KeychainPairingStore& store, bool locked,
                                  const std::function<void(AgentOnKeyring&, const std::function<void()>&)>& then) {
  test::PrivateKeyring keyring;
  // Before anything in this process talks to a bus: libsecret keeps the first one it finds.
  setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
  store.save(kFirst);
  if (locked)
    test::lockLoginCollection();
  else
    keyring.stop();

  test::LogCapture log;
  AgentOnKeyring run(store.service);
  run.agent->start();
  ASSERT_NO_FATAL_FAILURE(
      expectWaitingFor(run, log, std::to_string(locked ? KeychainError::locked : KeychainError::noProvider)));
  then(run, [&] {
    if (locked)
      test::unlockLoginCollection();
    else
      keyring.start();
  });
}

TEST_F(KeychainChild, AgentWaitsForAKeyringStartedLate) {
  whileTheKeyringDoesNotAnswer(store, false, [](AgentOnKeyring& run, const std::function<void()>& answer) {
    answer();
    expectSettledFrom(run, kFirst);
  });
}

TEST_F(KeychainChild, AgentWaitsForALockedKeyringUnlockedLater) {
  whileTheKeyringDoesNotAnswer(store, true, [](AgentOnKeyring& run, const std::function<void()>& answer) {
    answer();
    expectSettledFrom(run, kFirst);
  });
}

// The dialogs of a pairing from a link: the confirmation, answered Connect, noting what it named.
class ConfirmingScreens : public PairingScreens {
 public:
  Task<std::optional<std::string>> askForCode(std::string) override { co_return std::nullopt; }
  Task<bool> confirm(PrintAgentAPI::PairingCodeStore store, std::optional<std::string> leaving) override {
    confirmed.push_back(store.storeName);
    left.push_back(leaving);
    co_return true;
  }
  Task<bool> askToTryAgain(std::string failure) override {
    failures.push_back(failure);
    co_return false;
  }
  std::vector<std::string> confirmed;
  std::vector<std::optional<std::string>> left;
  std::vector<std::string> failures;
};

// A pairing link taken while the load waits for the keyring: the look-up may go ahead, but the
// confirmation waits for the stored pairing, names it as the store being left, and the redeem
// replaces it with its key; the new record keeps it as the previous pairing.
void expectPairingReplacesTheStoredOne(AgentOnKeyring& run, const std::function<void()>& keyringAnswers,
                                       const std::string& service) {
  run.server.answer("POST pairing/lookup", {200, R"({"storeName":"Beta Shop","storeDomain":"beta.example"})"});
  run.server.answer("POST pairing/redeem", {200, R"({"key":"dk_beta","storeName":"Beta Shop","storeDomain":"beta.example"})"});
  auto screens = std::make_shared<ConfirmingScreens>();
  std::optional<bool> paired;
  spawnTask(run.io.get_executor(), [](PairingFlow flow, std::optional<bool>& out) -> Task<void> {
    out = co_await flow.run(std::string("ABCDE12345"));
  }(PairingFlow{run.agent, screens, "Packing Bench"}, paired));
  ASSERT_TRUE(run.runUntil([&] { return !run.server.to("POST pairing/lookup").empty(); }));
  run.runUntil([] { return false; }, 300ms);
  EXPECT_TRUE(screens->confirmed.empty()) << "confirmed before the stored pairing was known";
  EXPECT_TRUE(run.server.to("POST pairing/redeem").empty());

  keyringAnswers();
  ASSERT_TRUE(run.runUntil([&] { return paired.has_value(); })) << "the pairing never ended";
  EXPECT_EQ(paired, std::optional<bool>(true)) << ::testing::PrintToString(screens->failures);
  EXPECT_EQ(screens->left, (std::vector<std::optional<std::string>>{std::string("Acme Shop")}));
  auto redeems = run.server.to("POST pairing/redeem");
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_EQ(redeems[0].header("Authorization"), std::optional<std::string>("Bearer dk_first_secret"));
  EXPECT_EQ(run.agent->status(), AgentStatus::paired("Beta Shop", AgentStatus::Connection::connected));
  // Kept as the previous pairing until the new key has worked once (the first heartbeat).
  auto saved = KeychainPairingStore(service).load();
  ASSERT_TRUE(saved && saved->as<PairingRecord::Paired>());
  EXPECT_EQ(saved->as<PairingRecord::Paired>()->key, DeviceKey("dk_beta"));
}

TEST_F(KeychainChild, PairingWaitsForAKeyringStartedLate) {
  whileTheKeyringDoesNotAnswer(store, false, [this](AgentOnKeyring& run, const std::function<void()>& answer) {
    expectPairingReplacesTheStoredOne(run, answer, service);
  });
}

TEST_F(KeychainChild, PairingWaitsForALockedKeyring) {
  whileTheKeyringDoesNotAnswer(store, true, [this](AgentOnKeyring& run, const std::function<void()>& answer) {
    expectPairingReplacesTheStoredOne(run, answer, service);
  });
}

}  // namespace
}  // namespace orvane
