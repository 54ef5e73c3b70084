/*
 * Runs a real agent against a scripted server and a store in memory, and checks what a pairing
 * sends, saves and leaves behind. A test scripts the answers first, puts the agent in its starting
 * state, then drives pair to its end and reads the recorded requests, the stored record and the
 * agent's own state. The fixture's virtual clock moves only through helpers such as runFor, so a
 * test that starts out paired lets the start settle before it pairs again.
 */
#include "AgentFixture.hpp"

namespace orvane::test {
namespace {

using Conn = AgentStatus::Connection;
using namespace std::chrono_literals;

// The domain in the answer differs from the ones the tests pass to pair, so a record that took it
// from here would fail the comparison. Key and store name are pasted in without escaping and must
// hold no quote or backslash.
std::string redeemAnswer(const std::string& key, const std::string& store) {
  return R"({"key":")" + key + R"(","storeName":")" + store + R"(","storeDomain":"ignored.example"})";
}

TEST_F(AgentTest, CodeIsTrimmedForLookUpAndRedeem) {
  server.answer("POST pairing/lookup", {200, R"({"storeName":"Shop","storeDomain":"shop.example"})"});
  server.answer("POST pairing/redeem", {200, redeemAnswer("new", "Shop")});
  auto found = run(agent->store(" \tAB12CD34EF\n"));
  EXPECT_EQ(found.storeName, "Shop");
  run(agent->pair("\u00A0AB12CD34EF \r\n", "My Mac", "shop.example"));
  auto lookups = server.to("POST pairing/lookup");
  auto redeems = server.to("POST pairing/redeem");
  ASSERT_EQ(lookups.size(), 1u);
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_EQ(JSON::parse(lookups[0].body)["code"], "AB12CD34EF");
  EXPECT_EQ(JSON::parse(redeems[0].body)["code"], "AB12CD34EF");
}

TEST_F(AgentTest, FirstPairingReplacesNothingAndConnectsAtOnce) {
  server.answer("POST pairing/redeem", {200, redeemAnswer("new", "Shop")});
  server.answer("POST heartbeat", {200, R"({"updateRequired":false})", false, std::chrono::hours(1)});
  run(agent->pair("CODE", "My Mac", "shop.example"));
  auto redeems = server.to("POST pairing/redeem");
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_FALSE(redeems[0].header("authorization"));
  EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("new"), "Shop", "shop.example", std::nullopt));
  // Read right after pair returns, with no further runFor: the status must not need more virtual
  // time to become connected.
  EXPECT_EQ(agent->status(), AgentStatus::paired("Shop", Conn::connected));
  EXPECT_EQ(heard.back(), AgentStatus::paired("Shop", Conn::connected));
  EXPECT_TRUE(agent->heartbeatRunning());
  EXPECT_EQ(agent->storeDomain(), "shop.example");  // the confirmed domain, not the answer's
}

// The keys are offered in the order current, previous, none. Both 403 answers here, device_removed
// and invalid_key, mean "go on with the next candidate" and do not end the pairing.
TEST_F(AgentTest, CandidatesAreTriedPastDeviceRemoved) {
  server.answer("POST heartbeat", {200, R"({"updateRequired":false})", false, std::chrono::hours(1)});
  startPaired("key-B", "Store B", "b.example", Pairing{DeviceKey("key-A"), "Store A", "a.example"});
  runFor(io, clock, 1s);
  // These answers are used up one per request, in this order: key-B gets the first, key-A the
  // second, the request without a key the third.
  server.answerOnce("POST pairing/redeem", {403, R"({"ok":false,"error":"device_removed"})"});
  server.answerOnce("POST pairing/redeem", {403, R"({"ok":false,"error":"invalid_key"})"});
  server.answerOnce("POST pairing/redeem", {200, redeemAnswer("key-C", "Store C")});
  run(agent->pair("CODE", "Mac", "c.example"));
  auto redeems = server.to("POST pairing/redeem");
  ASSERT_EQ(redeems.size(), 3u);
  EXPECT_EQ(redeems[0].header("authorization"), "Bearer key-B");
  EXPECT_EQ(redeems[1].header("authorization"), "Bearer key-A");
  EXPECT_FALSE(redeems[2].header("authorization"));
  // Both old keys were refused, so neither store is kept as the previous pairing.
  EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("key-C"), "Store C", "c.example", std::nullopt));
  EXPECT_FALSE(agent->previous());
}

TEST_F(AgentTest, ReplacingPairingIsKeptAsPrevious) {
  server.answer("POST heartbeat", {200, R"({"updateRequired":false})", false, std::chrono::hours(1)});
  startPaired("key-A", "Store A", "a.example");
  runFor(io, clock, 1s);
  server.answer("POST pairing/redeem", {200, redeemAnswer("key-B", "Store B")});
  // Without a confirmed domain the record gets none, even though the answer carries one. The
  // replaced pairing keeps its own a.example.
  run(agent->pair("CODE", "Mac", std::nullopt));
  Pairing replaced{DeviceKey("key-A"), "Store A", "a.example"};
  EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("key-B"), "Store B", std::nullopt, replaced));
  EXPECT_EQ(agent->previous(), replaced);
}

TEST_F(AgentTest, CodeUsedEndsThePairingAtOnce) {
  startPaired("key-B", "Store B", "b.example", Pairing{DeviceKey("key-A"), "Store A", "a.example"});
  runFor(io, clock, 1s);
  // This answer stays in force for repeated requests, so trying key-A or no key after the refusal
  // would show up as a second or third redeem.
  server.answer("POST pairing/redeem", {409, R"({"ok":false,"error":"pairing_code_used"})"});
  EXPECT_THROW(run(agent->pair("CODE", "Mac", std::nullopt)), ServerError);
  EXPECT_EQ(server.to("POST pairing/redeem").size(), 1u);
  EXPECT_EQ(agent->key(), DeviceKey("key-B"));
}

TEST_F(AgentTest, FailedSaveLeavesTheAgentAsItWas) {
  startPaired("key-A", "Store A", "a.example");
  runFor(io, clock, 1s);
  auto before = agent->status();
  // Counted before the attempt: a heartbeat started for key-B in spite of the failed save would
  // raise the number.
  auto beats = server.timesOf("POST heartbeat").size();
  server.answer("POST pairing/redeem", {200, redeemAnswer("key-B", "Store B")});
  // The server has accepted the code by the time the save fails. The agent may take over the new
  // key only once it is stored, otherwise it would run on a pairing that a restart loses.
  store->failSaves = true;
  EXPECT_THROW(run(agent->pair("CODE", "Mac", std::nullopt)), KeychainError);
  EXPECT_EQ(agent->status(), before);
  EXPECT_EQ(agent->key(), DeviceKey("key-A"));
  EXPECT_EQ(agent->storeDomain(), "a.example");
  EXPECT_FALSE(agent->previous());
  EXPECT_EQ(server.timesOf("POST heartbeat").size(), beats);
}

// The printer queues do not change during this test, so the second PUT can come only from the new
// pairing.
TEST_F(AgentTest, NewPairingSendsThePrinterListAgain) {
  startPaired("key-A");
  runFor(io, clock, 1s);
  ASSERT_EQ(server.to("PUT printers").size(), 1u);
  server.answer("POST pairing/redeem", {200, redeemAnswer("key-B", "Store B")});
  run(agent->pair("CODE", "Mac", std::nullopt));
  runFor(io, clock, 1s);
  auto sent = server.to("PUT printers");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer key-B");
  EXPECT_EQ(server.to("POST heartbeat").back().header("authorization"), "Bearer key-B");
}

TEST_F(AgentTest, StoreLeftTable) {
  using Store = PrintAgentAPI::PairingCodeStore;
  struct Case {
    const char* name;
    std::optional<std::string> currentDomain;
    Store lookedUp;
    // The name of the current store if pairing would leave it, or nothing if the store stays the
    // same.
    std::optional<std::string> left;
  };
  // If either side has a domain, the domains decide, and one missing domain counts as a
  // difference. Names are compared only when both domains are missing. Both comparisons respect
  // case. The row with "Store a" shows that the result is the current name and not the looked-up
  // one.
  const std::vector<Case> cases = {
      {"same domain", "a.example", Store{"Other name", "a.example"}, std::nullopt},
      {"other domain", "a.example", Store{"Store A", "b.example"}, "Store A"},
      {"looked-up without domain", "a.example", Store{"Store A", std::nullopt}, "Store A"},
      {"no domain, looked-up has one", std::nullopt, Store{"Store A", "a.example"}, "Store A"},
      {"no domains, same name", std::nullopt, Store{"Store A", std::nullopt}, std::nullopt},
      {"no domains, other name", std::nullopt, Store{"Store a", std::nullopt}, "Store A"},
      {"domain differs in case", "a.example", Store{"Store A", "A.example"}, "Store A"},
  };
  // Asked before any pairing exists: there is no store to leave.
  EXPECT_FALSE(agent->storeLeft(Store{"Store A", std::nullopt}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startPaired("k", "Store A", c.currentDomain);
    EXPECT_EQ(agent->storeLeft(c.lookedUp), c.left);
  }
  // A removed pairing counts as no store either, so the answer is empty again.
  store->record = PairingRecord::removed("");
  start();
  EXPECT_FALSE(agent->storeLeft(Store{"Store A", std::nullopt}));
}

}  // namespace
}  // namespace orvane::test
