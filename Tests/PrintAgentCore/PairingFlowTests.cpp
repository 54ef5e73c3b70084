// The pairing procedure with scripted dialogs, driving a real agent over a scripted server.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <map>

#include "PrintAgentCore/API/ServerError+Messages.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/PairingFlow.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ScriptedScreens.hpp"
#include "Support/ScriptedServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Conn = AgentStatus::Connection;

using MemoryStore = test::MemoryPairingStore;

// The codes sent to a route, in order.
std::vector<std::string> codesSentTo(const test::ScriptedServer& server, const std::string& route) {
  // A body without a code makes the conversion from JSON null to string throw, so a malformed
  // request fails the test instead of being skipped.
  std::vector<std::string> codes;
  for (auto& r : server.to(route)) codes.push_back(JSON::parse(r.body)["code"]);
  return codes;
}

using test::ScriptedScreens;

// A nullopt domain leaves the key out altogether, which is how the server says that a store has no
// domain.
std::string lookUpAnswer(const std::string& name, std::optional<std::string> domain) {
  JSON body = {{"storeName", name}};
  if (domain) body["storeDomain"] = *domain;
  return body.dump();
}

const std::string kUsed = R"({"ok":false,"error":"pairing_code_used"})";
const std::string kInvalid = R"({"ok":false,"error":"pairing_code_invalid"})";

// Drives a real agent and PairingFlow against scripted ends. server.standing holds the answer a
// route gives each time, and answerOnce puts single answers ahead of it; the lists in screens are
// what the user does, in order. The order of the members matters: server takes clock, so clock
// must be built before it.
class Flow : public ::testing::Test {
 protected:
  asio::io_context io;
  test::VirtualClock clock;
  test::ScriptedServer server{clock};
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ScriptedScreens> screens = std::make_shared<ScriptedScreens>();
  std::shared_ptr<Agent> agent;

  void SetUp() override {
    server.standing["POST heartbeat"] = {200, R"({"updateRequired":false})"};
    server.standing["PUT printers"] = {200, R"({"ok":true})"};
    server.standing["POST pairing/lookup"] = {200, lookUpAnswer("Corner Shop", "corner.example")};
    server.standing["POST pairing/redeem"] = {200, R"({"key":"dk_new","storeName":"Corner Shop","storeDomain":"x.example"})"};
    // The agent is made but not started, so no heartbeat mixes with the pairing requests until a
    // test calls startWith or a pairing succeeds. The queue reader reports an empty list, which
    // differs from nullopt.
    agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test/", "1.0", server.transport()), store, 30s,
                          [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); }, clock);
  }

  void TearDown() override {
    // Letting go of the agent and then running the loop gives its pending work time to end before
    // the next SetUp or the end of the fixture.
    agent.reset();
    test::runFor(io, clock, 1s);
  }

  // The record is put in the store before the start so that the agent comes up already paired or
  // removed. The second of running time lets the first heartbeat be answered.
  void startWith(PairingRecord record) {
    store->record = std::move(record);
    agent->start();
    test::runFor(io, clock, 1s);
  }

  // Runs one whole attempt and returns its result: true when the device was paired, false when the
  // user gave up or a step failed. The 1h limit allows for slow scripted answers. The flow uses
  // the current value of screens, so a test may swap the dialogs beforehand.
  bool run(std::optional<std::string> linkCode = std::nullopt) {
    PairingFlow flow{agent, screens, "Front desk"};
    return test::runTask(io, clock, flow.run(std::move(linkCode)), 1h);
  }

  std::size_t count(const std::string& route) const {
    std::size_t n = 0;
    // Adds 1 for each match, since a bool converts to 0 or 1.
    for (auto& r : server.requests) n += r.route == route;
    return n;
  }
};

// A nullopt in codes stands for the user cancelling the code dialog. It must end the attempt
// before anything is sent.
TEST_F(Flow, CancelAtTheFirstCodeChangesNothing) {
  screens->codes = {std::nullopt};
  EXPECT_FALSE(run());
  EXPECT_EQ(screens->shown, (std::vector<std::string>{"code:"}));
  EXPECT_TRUE(server.requests.empty());
  EXPECT_EQ(agent->status(), AgentStatus::unpaired());
}

TEST_F(Flow, TypedCodeIsPairedTrimmedAndKeepsTheLookedUpDomain) {
  screens->codes = {" AB12C-DE34F \n"};
  screens->confirmations = {true};
  EXPECT_TRUE(run());
  EXPECT_EQ(screens->shown, (std::vector<std::string>{"code:", "confirm:Corner Shop|corner.example|-"}));
  EXPECT_EQ(codesSentTo(server, "POST pairing/lookup"), (std::vector<std::string>{"AB12C-DE34F"}));
  EXPECT_EQ(codesSentTo(server, "POST pairing/redeem"), (std::vector<std::string>{"AB12C-DE34F"}));
  // Index 1 is the redeem: the agent wasn't started, so the look-up is request 0 and no heartbeat
  // comes between them.
  auto redeem = server.requests[1];
  EXPECT_EQ(JSON::parse(redeem.body)["computerName"], "Front desk");
  // The redeem answer says x.example, but the domain that was looked up and confirmed is the one
  // saved.
  EXPECT_EQ(store->record, PairingRecord::paired(DeviceKey("dk_new"), "Corner Shop", "corner.example", std::nullopt));
  EXPECT_EQ(agent->status(), AgentStatus::paired("Corner Shop", Conn::connected));
}

// No code is scripted, as the link supplies it and the code dialog mustn't open. The confirmation
// is still asked for.
TEST_F(Flow, LinkCodeSkipsTheFirstEntry) {
  screens->confirmations = {true};
  EXPECT_TRUE(run("AB12CDE34F"));
  EXPECT_EQ(screens->shown, (std::vector<std::string>{"confirm:Corner Shop|corner.example|-"}));
  EXPECT_EQ(codesSentTo(server, "POST pairing/redeem"), (std::vector<std::string>{"AB12CDE34F"}));
}

TEST_F(Flow, DecliningTheConfirmationNeverRedeems) {
  for (bool withLink : {false, true}) {
    SCOPED_TRACE(withLink);
    // Requests and shown dialogs add up across rounds, so both are cleared to make the counts
    // below belong to one attempt.
    server.requests.clear();
    screens->shown.clear();
    screens->codes = {"AB12CDE34F"};
    screens->confirmations = {false};
    EXPECT_FALSE(withLink ? run("AB12CDE34F") : run());
    EXPECT_EQ(screens->shown.back(), "confirm:Corner Shop|corner.example|-");
    EXPECT_EQ(count("POST pairing/lookup"), 1u);
    EXPECT_EQ(count("POST pairing/redeem"), 0u);
  }
  // Covers both rounds: a declined confirmation leaves nothing in the store.
  EXPECT_FALSE(store->record);
}

// The dialog is filled in with the code exactly as typed, while the server gets it trimmed: "
// first " is sent as "first" and comes back as "code: first ". Three failures use up three codes
// and three retries, and the closing nullopt cancels the fourth entry, so there are three look-ups
// and no redeem.
TEST_F(Flow, FailuresOfferAnotherTryWithTheLastCodeFilledIn) {
  server.answerOnce("POST pairing/lookup", {404, kInvalid});
  server.answerOnce("POST pairing/lookup", {404, kInvalid});
  server.answerOnce("POST pairing/lookup", {429, R"({"ok":false,"error":"pairing_rate_limited"})"});
  screens->codes = {" first ", "second", "third\t", std::nullopt};
  screens->retries = {true, true, true};
  EXPECT_FALSE(run());
  const std::string invalid = "retry:This pairing code isn\u2019t correct. Check it, or get a new code in Labelcrest.";
  EXPECT_EQ(screens->shown, (std::vector<std::string>{"code:", invalid, "code: first ", invalid, "code:second",
                                                      "retry:Too many pairing attempts. Try again later.",
                                                      "code:third\t"}));
  EXPECT_EQ(codesSentTo(server, "POST pairing/lookup"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(count("POST pairing/redeem"), 0u);
}

// After a refused redeem the attempt goes back to the code entry, filled in with the link's code.
// The new code takes the full route again, look-up and confirmation included, which is why two
// confirmations are scripted.
TEST_F(Flow, RetryAfterAFailedRedeemCanSucceed) {
  server.answerOnce("POST pairing/redeem", {409, kUsed});
  screens->confirmations = {true, true};
  screens->retries = {true};
  screens->codes = {"NEWCODE"};
  EXPECT_TRUE(run("LINKCODE"));
  EXPECT_EQ(screens->shown,
            (std::vector<std::string>{"confirm:Corner Shop|corner.example|-",
                                      "retry:This pairing code was already used. Get a new code in Labelcrest.",
                                      "code:LINKCODE", "confirm:Corner Shop|corner.example|-"}));
  EXPECT_EQ(codesSentTo(server, "POST pairing/redeem"), (std::vector<std::string>{"LINKCODE", "NEWCODE"}));
  EXPECT_EQ(agent->status(), AgentStatus::paired("Corner Shop", Conn::connected));
}

// Covers two ways to give up. With cancelEntry true the user accepts the retry and then cancels
// the code dialog; with false the retry itself is declined and the scripted code isn't needed.
// Neither may send a further request.
TEST_F(Flow, GivingUpAfterAFailedRedeemMadeOneLookUpAndOneRedeem) {
  server.standing["POST pairing/redeem"] = {409, kUsed};
  for (bool cancelEntry : {true, false}) {
    SCOPED_TRACE(cancelEntry);
    server.requests.clear();
    screens->confirmations = {true};
    screens->retries = {cancelEntry};
    screens->codes = {std::nullopt};
    EXPECT_FALSE(run("AB12CDE34F"));
    EXPECT_EQ(count("POST pairing/lookup"), 1u);
    EXPECT_EQ(count("POST pairing/redeem"), 1u);
  }
  EXPECT_EQ(agent->status(), AgentStatus::unpaired());
}

// The redeem succeeds here and only the save fails. The new key mustn't take over in that case:
// the agent goes on with dk_old, and the message asks for a new code.
TEST_F(Flow, FailedSaveIsWordedAndLeavesTheAgentAsItWas) {
  startWith(PairingRecord::paired(DeviceKey("dk_old"), "Old Shop", "old.example", std::nullopt));
  store->failSaves = true;
  screens->confirmations = {true};
  EXPECT_FALSE(run("AB12CDE34F"));
  EXPECT_EQ(screens->shown.back(),
            "retry:This computer couldn\u2019t save its pairing in the keyring. Get a new code in Labelcrest and try again.");
  EXPECT_EQ(agent->key(), DeviceKey("dk_old"));
  EXPECT_EQ(agent->status(), AgentStatus::paired("Old Shop", Conn::connected));
}

TEST_F(Flow, CancelledLookUpIsOfferedAgain) {
  bool cancelledOnce = false;
  Transport inner = server.transport();
  // Takes the place of SetUp's agent with one whose transport throws on its first request and
  // passes later ones to the scripted server. As this agent isn't started, that first request is
  // the look-up.
  agent = Agent::create(io.get_executor(),
                        PrintAgentAPI("https://store.test/", "1.0",
                                      [&, inner](HTTPRequest req) -> Task<HTTPAnswer> {
                                        if (!cancelledOnce) {
                                          cancelledOnce = true;
                                          throw TransportError(TransportError::Kind::cancelled, "cancelled");
                                        }
                                        co_return co_await inner(std::move(req));
                                      }),
                        store, 30s, [] { return std::optional<std::vector<CUPSQueue>>(); }, clock);
  screens->retries = {true};
  screens->codes = {"AGAIN"};
  screens->confirmations = {true};
  EXPECT_TRUE(run("FIRST"));
  // A cancelled request is treated like other failures and gets the general wording, unlike a
  // dialog that throws Cancelled, which ends the attempt.
  EXPECT_EQ(screens->shown[0], "retry:Pairing didn\u2019t work. Try again.");
}

// When both sides have a domain, the domains alone decide and a changed name is ignored. When
// neither has one, the names decide. When just one side has a domain, the stores count as
// different even under the same name: leaving "A" without a domain for "A" at a.example shows "A"
// as the store being left. An unpaired or removed device leaves no store.
TEST_F(Flow, StoreBeingLeft) {
  struct Case {
    const char* name;
    std::optional<PairingRecord> record;
    std::string lookedUp;
    const char* leaving;
  };
  const Case cases[] = {
      {"unpaired", std::nullopt, lookUpAnswer("A", std::nullopt), "-"},
      {"removed", PairingRecord::removed("Gone"), lookUpAnswer("B", "b.example"), "-"},
      {"same name, no domains", PairingRecord::paired(DeviceKey("k"), "A", std::nullopt, std::nullopt),
       lookUpAnswer("A", std::nullopt), "-"},
      {"same name, code has a domain", PairingRecord::paired(DeviceKey("k"), "A", std::nullopt, std::nullopt),
       lookUpAnswer("A", "a.example"), "A"},
      {"other name, no domains", PairingRecord::paired(DeviceKey("k"), "A", std::nullopt, std::nullopt),
       lookUpAnswer("B", std::nullopt), "A"},
      {"same domain, other name", PairingRecord::paired(DeviceKey("k"), "A", "d.example", std::nullopt),
       lookUpAnswer("B", "d.example"), "-"},
      {"code without a domain", PairingRecord::paired(DeviceKey("k"), "A", "d.example", std::nullopt),
       lookUpAnswer("A", std::nullopt), "A"},
      {"other domain", PairingRecord::paired(DeviceKey("k"), "A", "d.example", std::nullopt),
       lookUpAnswer("A", "e.example"), "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a new agent by hand. The store, server and screens are the same objects
    // throughout, so what a row depends on is set again below.
    TearDown();
    SetUp();
    if (c.record) startWith(*c.record);
    // Has to follow SetUp, which puts the default look-up answer back.
    server.standing["POST pairing/lookup"] = {200, c.lookedUp};
    screens->shown.clear();
    // Declining keeps the row to a single dialog and prevents a redeem.
    screens->confirmations = {false};
    EXPECT_FALSE(run("AB12CDE34F"));
    ASSERT_EQ(screens->shown.size(), 1u);
    // The expected text is built from the scripted answer itself, with "-" in place of a missing
    // domain.
    const JSON lookedUp = JSON::parse(c.lookedUp);
    EXPECT_EQ(screens->shown[0], "confirm:" + lookedUp["storeName"].get<std::string>() + "|" +
                                     lookedUp.value("storeDomain", "-") + "|" + c.leaving);
  }
}

TEST_F(Flow, StoreBeingLeftIsWorkedOutAfterTheLookUp) {
  // The pairing is good when the attempt begins. The look-up takes 40 s and a beat is due every 30
  // s, so one beat gets the 403 before the confirmation is shown. Working out the store too early
  // would show "Old Shop" where "-" is expected.
  startWith(PairingRecord::paired(DeviceKey("dk_old"), "Old Shop", "old.example", std::nullopt));
  // While the look-up waits, the next heartbeat learns that this device was removed.
  server.standing["POST heartbeat"] = {403, R"({"ok":false,"error":"device_removed","message":"Removed"})"};
  server.answerOnce("POST pairing/lookup", {200, lookUpAnswer("Corner Shop", "corner.example"), false, 40s});
  screens->confirmations = {false};
  EXPECT_FALSE(run("AB12CDE34F"));
  EXPECT_EQ(agent->status(), AgentStatus::removed("Removed"));
  EXPECT_EQ(screens->shown, (std::vector<std::string>{"confirm:Corner Shop|corner.example|-"}));
}

// Dialogs that fail, as a torn-down window might.
class BrokenScreens : public ScriptedScreens {
 public:
  std::exception_ptr failure;
  // The co_return after the throw is never reached, but it makes the function a coroutine. The
  // exception therefore travels through the Task to whoever awaits it and isn't thrown by the call
  // itself.
  Task<bool> confirm(PrintAgentAPI::PairingCodeStore, std::optional<std::string>) override {
    std::rethrow_exception(failure);
    co_return false;
  }
  Task<std::optional<std::string>> askForCode(std::string) override {
    std::rethrow_exception(failure);
    co_return std::nullopt;
  }
};

// An exception from either dialog must end the attempt with false rather than escape from the
// flow, and nothing may be redeemed. Cancelled counts as an ordinary ending and leaves no log line
// about a failed dialog.
TEST_F(Flow, FailingDialogEndsTheAttemptWithoutPairingAndOnlyAFailureIsLogged) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::size_t logged;
  };
  const Case cases[] = {
      {"cancelled", std::make_exception_ptr(Cancelled()), 0},
      {"broken", std::make_exception_ptr(std::runtime_error("the window is gone")), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case so that lines from the one before aren't counted.
    test::LogCapture log;
    auto broken = std::make_shared<BrokenScreens>();
    broken->failure = c.failure;
    // run() builds its flow from this member, so the failing dialogs take effect from the next
    // call.
    screens = broken;
    EXPECT_FALSE(run("AB12CDE34F"));  // the confirmation fails
    EXPECT_FALSE(run());               // the code dialog fails
    EXPECT_EQ(count("POST pairing/redeem"), 0u);
    EXPECT_EQ(log.count("the pairing dialog failed (the window is gone)"), c.logged)
        << ::testing::PrintToString(log.lines());
  }
}

TEST_F(Flow, FlowMayBeDroppedOnceItsTaskIsMade) {
  screens->confirmations = {true};
  // The temporary flow is destroyed at the end of this statement, before the task is run to its
  // end. The task must therefore hold its own agent, screens and computer name; a reference back
  // into the flow would dangle.
  Task<bool> task = PairingFlow{agent, screens, "Front desk"}.run("AB12CDE34F");
  EXPECT_TRUE(test::runTask(io, clock, std::move(task)));
}

}  // namespace
}  // namespace orvane
