// The application's actions on scripted seams (store server, pairing record, dialogs, print
// system, clock): the pairing gate as the menu and the desktop's links meet it, and the
// support-log task with its one guard.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <deque>

#include "OrvanePrintAgent/AppDelegate.hpp"
#include "PrintAgentCore/PairingFlow.hpp"
#include "PrintAgentCore/Support/SupportLog.hpp"
#include "Support/LogCapture.hpp"
#include "Support/RunnerFixture.hpp"
#include "Support/ScriptedScreens.hpp"
#include "Support/ScriptedServer.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;

using test::OpenDialog;

// Dialogs are opened one by one and each is answered by the test.
class Dialogs : public test::ScriptedScreens, public SupportPrompt {
 public:
  // The tests count on a pairing dialog staying open until they answer it, so holdOpen is set
  // before any dialog can be shown.
  explicit Dialogs(asio::any_io_executor executor) : executor_(executor) { holdOpen = true; }

  std::vector<std::string> opened;  // the support dialogs: "note", "outcome <title>"

  Task<std::optional<std::string>> askForNote() override { co_return co_await open<std::optional<std::string>>("note", notes_); }
  Task<bool> show(SupportLogOutcome outcome) override { co_return co_await open<bool>("outcome " + outcome.title(), outcomes_); }

  // Answers the dialog that is open now.
  void note(std::optional<std::string> n) { answer(notes_, std::move(n)); }
  void outcome(bool tryAgain) { answer(outcomes_, tryAgain); }
  // Adds the pairing dialogs of the base to both support queues, so a count of 1 means that no
  // dialog of another kind is open beside it.
  std::size_t openCount() const { return ScriptedScreens::openCount() + notes_.size() + outcomes_.size(); }

 private:
  // Notes the name and queues the dialog before it suspends, so a test can see the dialog while
  // the application still waits. The queue and this coroutine share ownership: answer() may drop
  // the queue's pointer, and the dialog lives on until wait() has returned its value.
  template <class A>
  Task<A> open(std::string what, std::deque<std::shared_ptr<OpenDialog<A>>>& queue) {
    opened.push_back(std::move(what));
    auto dialog = std::make_shared<OpenDialog<A>>(executor_);
    queue.push_back(dialog);
    co_return co_await dialog->wait();
  }
  // Answers the oldest dialog of its kind and takes it off the queue first, so it no longer counts
  // as open when the application goes on. The application itself resumes through the executor,
  // which is why the tests run the loop after each answer.
  template <class A, class V>
  void answer(std::deque<std::shared_ptr<OpenDialog<A>>>& queue, V value) {
    ASSERT_FALSE(queue.empty()) << "no such dialog is open";
    auto dialog = queue.front();
    queue.pop_front();
    dialog->answer(std::move(value));
  }

  asio::any_io_executor executor_;
  std::deque<std::shared_ptr<OpenDialog<std::optional<std::string>>>> notes_;
  std::deque<std::shared_ptr<OpenDialog<bool>>> outcomes_;
};

const std::string kCodeA = "ABCDE12345";
const std::string kCodeB = "FGHJK67890";
std::string link(const std::string& code) { return "orvane-print-agent://pair?code=" + code; }

class Actions : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the order here matters. The loop and the clock come
  // first because the server and the dialogs are built on them, and app comes last so that it goes
  // before everything it uses.
  asio::io_context io;
  test::VirtualClock clock;
  test::ScriptedServer server{clock};
  test::TemporaryFolder folder;
  std::shared_ptr<test::MemoryPairingStore> store = std::make_shared<test::MemoryPairingStore>();
  std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>(io.get_executor());
  Bundle bundle{JSON{{"CFBundleIdentifier", "com.orvane.printagent.test"},
                     {"CFBundleShortVersionString", "3.1.0"},
                     {"OPAFlavor", "production"},
                     {"CFBundleURLTypes", JSON::array({{{"CFBundleURLSchemes", JSON::array({"orvane-print-agent"})}}})}}};
  std::vector<std::string> events;  // launch and login-item steps, in order
  std::unique_ptr<AppDelegate> app;

  // These are the standing answers for a pairing that goes well and for the agent's routine
  // requests. A test that needs a different course adds its own answers on top.
  void SetUp() override {
    server.answer("POST pairing/lookup", {200, R"({"storeName":"Corner Shop","storeDomain":"corner.example"})"});
    server.answer("POST pairing/redeem", {200, R"({"key":"dk_1","storeName":"Corner Shop","storeDomain":"corner.example"})"});
    server.answer("POST heartbeat", {200, R"({"updateRequired":false})"});
    server.answer("PUT printers", {200, R"({"ok":true})"});
    server.answer("GET jobs?wait=25", {200, R"({"jobs":[]})", false, 25s});

    app = makeApp(bundle);
  }
  std::unique_ptr<AppDelegate> makeApp(const Bundle& b) {
    AppEnvironment env;
    env.bundle = &b;
    env.identity = AppIdentity::of(b);
    env.identity.supportFolder = folder.path() / "support";
    env.transport = server.transport();
    // Records the service name but gives the same store for any name. A test can thus put a record
    // into the store before launch and still check which name was asked for.
    env.pairingStore = [this](const std::string& service) {
      events.push_back("store " + service);
      return store;
    };
    // One object serves both the pairing and the support dialogs, so openCount() sees all of them
    // together.
    env.pairingScreens = dialogs;
    env.supportPrompt = dialogs;
    env.printSystem = [] { return std::make_shared<test::FakePrintSystem>(); };
    env.queues = [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); };
    // Both time sources come from the one virtual clock, so waiting periods pass when the test
    // moves it and the two cannot drift apart.
    env.clock = &clock;
    env.now = clock.wall();
    env.computerName = [] { return std::string("Packing Bench"); };
    env.startCrashReporting = [this](Flavor, const Transport&) { events.push_back("crash client"); };
    env.loginItemEnabled = [] { return false; };
    env.setLoginItem = [this](bool on) {
      events.push_back(on ? "login on" : "login off");
      return true;
    };
    env.applyLoginItemDefault = [this] { events.push_back("login default"); };
    env.quit = [] {};
    return std::make_unique<AppDelegate>(io.get_executor(), std::move(env));
  }
  // The application goes first; the loop then runs for another second of virtual time, so that
  // work it left queued can wind up while the fixture's members still exist.
  void TearDown() override {
    app.reset();
    runFor(1s);
  }

  void runFor(MonotonicClock::Duration d) { test::runFor(io, clock, d); }
  // Launching queues work on the loop, so the loop runs for a moment before the test looks at the
  // result.
  void launch() {
    app->applicationDidFinishLaunching();
    runFor(100ms);
  }
  // Gives the codes in the order the server received them. A request without a code adds an empty
  // string, so it still shows up in the comparison.
  std::vector<std::string> lookedUpCodes() const {
    std::vector<std::string> codes;
    for (const auto& r : server.to("POST pairing/lookup")) codes.push_back(JSON::parse(r.body).value("code", ""));
    return codes;
  }
};

TEST_F(Actions, ThePairingItemWhileADialogIsOpenDoesNothing) {
  launch();
  app->pair();
  runFor(100ms);
  // The first dialog is still open, so this call must add neither a second dialog nor one that
  // appears later. After Cancel the same call has to work again, which shows that the gate reopens
  // when a pairing ends without success.
  app->pair();
  runFor(100ms);
  EXPECT_EQ(dialogs->shown, (std::vector<std::string>{"code:"}));

  dialogs->code(std::nullopt);  // Cancel
  runFor(100ms);
  app->pair();
  runFor(100ms);
  EXPECT_EQ(dialogs->shown, (std::vector<std::string>{"code:", "code:"}));
  EXPECT_EQ(dialogs->openCount(), 1u);
}

TEST_F(Actions, TwoLinksInOneHandOverStartOnePairing) {
  launch();
  test::LogCapture log;
  app->open({link(kCodeA), link(kCodeB)});
  runFor(100ms);
  // The log counts both links, yet just the first code reaches the server. The second is dropped,
  // not queued, as the later checks find no other lookup.
  EXPECT_EQ(log.count("Orvane Print Agent: the desktop handed over 2 link(s)"), 1u);
  EXPECT_EQ(lookedUpCodes(), (std::vector<std::string>{kCodeA}));
  EXPECT_EQ(dialogs->shown, (std::vector<std::string>{"confirm:Corner Shop|corner.example|-"}));

  // The lookup alone pairs nothing: the key is redeemed after the user has confirmed the store.
  // The login default is applied once, as a result of that success.
  dialogs->confirmStore(true);
  runFor(1s);
  ASSERT_EQ(server.to("POST pairing/redeem").size(), 1u);
  EXPECT_EQ(JSON::parse(server.to("POST pairing/redeem")[0].body).value("computerName", ""), "Packing Bench");
  EXPECT_TRUE(app->agent()->status().isPaired());
  EXPECT_EQ(std::count(events.begin(), events.end(), "login default"), 1);
}

TEST_F(Actions, AnEmptyOrForeignHandOverIsLoggedAndDropped) {
  launch();
  test::LogCapture log;
  app->open({});
  // The first link has the wrong scheme; the second has the right scheme and host but a code in
  // lower case. Neither may open a dialog or reach the server, though both count in the logged
  // number.
  app->open({"https://example.com/pair?code=" + kCodeA, "orvane-print-agent://pair?code=abcde12345"});
  runFor(100ms);
  EXPECT_EQ(log.count("Orvane Print Agent: the desktop handed over 0 link(s)"), 1u);
  EXPECT_EQ(log.count("Orvane Print Agent: the desktop handed over 2 link(s)"), 1u);
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_TRUE(dialogs->opened.empty());
  EXPECT_TRUE(server.to("POST pairing/lookup").empty());
}

TEST_F(Actions, ALinkDuringLaunchingIsHeldUntilTheEndAndHandledOnce) {
  // Links can arrive before applicationDidFinishLaunching has run. They must wait even while the
  // loop runs, as nothing is there yet to handle them.
  app->open({link(kCodeA)});
  app->open({link(kCodeB)});  // the first link of the launch stays
  runFor(1s);
  EXPECT_TRUE(server.to("POST pairing/lookup").empty());
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_TRUE(dialogs->opened.empty());

  bool runnerWhenPairing = false;
  app->applicationDidFinishLaunching();
  // Read straight after launching and before the loop runs again. The job runner must exist by
  // then, because the held link's pairing starts from here and its dialog opens when the loop
  // runs.
  runnerWhenPairing = static_cast<bool>(app->jobs());
  runFor(1s);
  EXPECT_TRUE(runnerWhenPairing);
  EXPECT_EQ(lookedUpCodes(), (std::vector<std::string>{kCodeA}));
  EXPECT_EQ(dialogs->shown, (std::vector<std::string>{"confirm:Corner Shop|corner.example|-"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "crash client"), 1);

  dialogs->confirmStore(false);
  runFor(1s);
  app->applicationDidFinishLaunching();  // a second call changes nothing
  runFor(1s);
  EXPECT_EQ(lookedUpCodes(), (std::vector<std::string>{kCodeA}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "login default"), 0) << "a declined pairing never touches it";
}

TEST_F(Actions, TheSameLinkInsideTheQuietPeriodIsDropped) {
  launch();
  app->open({link(kCodeA)});
  runFor(100ms);
  dialogs->confirmStore(false);  // closes at t
  runFor(10ms);
  // The reference time is read 10 ms after the answer that closed the dialog. The tries below come
  // 4.9 s and 5 s after this reading, on either side of the limit.
  const auto closed = clock.now();

  // A menu-started pairing in between does not reset the quiet period.
  app->pair();
  runFor(10ms);
  dialogs->code(std::nullopt);
  runFor(10ms);

  // Advances by the time still missing, as the steps since the reading have used some of it. With
  // 20 ms gone, that is 4880 ms, and the link arrives at 4.9 s however many short runs stand in
  // between.
  clock.advance(closed + 4900ms - clock.now());
  app->open({link(kCodeA)});
  runFor(10ms);
  EXPECT_EQ(lookedUpCodes().size(), 1u);

  app->open({link(kCodeB)});  // another code is taken at once
  runFor(10ms);
  EXPECT_EQ(lookedUpCodes(), (std::vector<std::string>{kCodeA, kCodeB}));
  dialogs->confirmStore(false);
  runFor(10ms);

  // By now another code has been taken and declined. The first code must be accepted again once
  // its own five seconds are over, giving A, B, A.
  clock.advance(closed + 5s - clock.now());
  app->open({link(kCodeA)});
  runFor(10ms);
  EXPECT_EQ(lookedUpCodes(), (std::vector<std::string>{kCodeA, kCodeB, kCodeA}));
}

TEST_F(Actions, ABundleWithoutVersionOrIdentifierStillWorks) {
  // The application from SetUp was built on the full bundle but never launched. The check on
  // events.front() below relies on this: it expects no earlier store event under the .test
  // identifier.
  app.reset();
  Bundle bare{JSON{{"OPAFlavor", "production"}}};
  store->record = PairingRecord::paired(DeviceKey("dk_1"), "Corner Shop", "corner.example", std::nullopt);
  app = makeApp(bare);
  launch();
  EXPECT_EQ(app->api().appVersion(), "0.0.0");
  ASSERT_FALSE(server.to("POST heartbeat").empty());
  EXPECT_EQ(server.to("POST heartbeat")[0].header("x-print-agent-version"), std::optional<std::string>("0.0.0"));
  EXPECT_EQ(events.front(), "store com.orvane.printagent") << "the keyring service is the built-in identifier";
  // Without a scheme no link is ever taken.
  app->open({link(kCodeA)});
  runFor(100ms);
  EXPECT_TRUE(server.to("POST pairing/lookup").empty());
}

class SupportActions : public Actions {
 protected:
  void SetUp() override {
    Actions::SetUp();
    // The record must be in the store before launch, since launching is when the application reads
    // it. The support tests thus begin paired, without going through a dialog.
    store->record = PairingRecord::paired(DeviceKey("dk_1"), "Corner Shop", "corner.example", std::nullopt);
    launch();
    ASSERT_TRUE(app->agent()->status().isPaired());
  }
};

TEST_F(SupportActions, CancellingTheNoteDialogClearsTheGuard) {
  app->sendLog();
  runFor(10ms);
  // The guard is taken before the note is asked for, so a second call while that dialog is open
  // must not open another. Cancelling has to release it, or no log could be sent until the next
  // start.
  app->sendLog();  // a send is under way
  runFor(10ms);
  EXPECT_EQ(dialogs->opened, (std::vector<std::string>{"note"}));
  EXPECT_TRUE(app->sendingSupportLog());

  dialogs->note(std::nullopt);
  runFor(10ms);
  EXPECT_FALSE(app->sendingSupportLog());
  EXPECT_TRUE(server.to("POST support-logs").empty());

  app->sendLog();
  runFor(10ms);
  EXPECT_EQ(dialogs->opened, (std::vector<std::string>{"note", "note"}));
}

TEST_F(SupportActions, AKeptSubmissionIsSentAgainWithoutAsking) {
  // The single 503 is used up first, and later requests get the standing 201. The first send
  // therefore fails in a way that can be tried again, and the next one succeeds.
  server.answerOnce("POST support-logs", test::errorAnswer(503, "service_unavailable"));
  server.answer("POST support-logs", {201, R"({"reference":"SL-7"})"});

  app->sendLog();
  runFor(10ms);
  dialogs->note(std::string("It jams"));
  runFor(1s);
  ASSERT_EQ(server.to("POST support-logs").size(), 1u);
  ASSERT_EQ(dialogs->opened.size(), 2u);
  dialogs->outcome(false);  // Later
  runFor(10ms);
  EXPECT_FALSE(app->sendingSupportLog());
  // Choosing Later ends the task and frees the guard but keeps the submission. The next sendLog()
  // finds it and goes straight to the server.
  ASSERT_TRUE(app->supportSender()->pending());

  app->sendLog();
  runFor(1s);
  auto sent = server.to("POST support-logs");
  ASSERT_EQ(sent.size(), 2u);
  // Equal bodies show that the kept submission is sent as it was, not built again from a newer log
  // or without the note.
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(std::count(dialogs->opened.begin(), dialogs->opened.end(), "note"), 1) << "asked again for a note";
  dialogs->outcome(false);
  runFor(10ms);
  EXPECT_FALSE(app->supportSender()->pending());
}

TEST_F(SupportActions, TryAgainSendsTheSameSubmission) {
  server.answerOnce("POST support-logs", test::errorAnswer(503, "service_unavailable"));
  server.answer("POST support-logs", {201, R"({"reference":"SL-8"})"});
  app->sendLog();
  runFor(10ms);
  // An empty note still sends the log; only a missing value, as in the cancelling test, calls it
  // off.
  dialogs->note(std::string(""));
  runFor(1s);
  // Trying again happens inside the same task, so the guard stays taken until the last outcome
  // dialog is closed.
  dialogs->outcome(true);  // Try Again
  runFor(1s);
  auto sent = server.to("POST support-logs");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  dialogs->outcome(false);
  runFor(10ms);
  EXPECT_FALSE(app->sendingSupportLog());
}

}  // namespace
}  // namespace orvane
