#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <string>
#include <vector>

#include "OutcomePrinting.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Support/SupportLog.hpp"
#include "Support/OtherThread.hpp"
#include "Support/QueueRecords.hpp"
#include "Support/ScriptedServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using O = SupportLogOutcome;
const std::string kRoute = "POST support-logs";

// The user's answers, given in advance; records every dialog shown.
class ScriptedPrompt : public SupportPrompt {
 public:
  // One entry per consent dialog: a text means the user chose to send, no value means the user
  // cancelled.
  std::deque<std::optional<std::string>> notes;
  std::deque<std::size_t> choices;  // the button chosen in each outcome dialog
  // Consent and outcome dialogs share this list in the order they appeared, so a test can also
  // tell that a dialog was left out.
  std::vector<Alert> shown;

  Task<std::optional<std::string>> askForNote() override {
    shown.push_back(consentAlert());
    // There is no fallback here: a test must queue a note for each consent dialog it expects,
    // because front on an empty deque is undefined.
    auto note = notes.front();
    notes.pop_front();
    co_return note;
  }
  Task<bool> show(SupportLogOutcome outcome) override {
    shown.push_back(outcomeAlert(outcome));
    // Once the choices run out, the first button is taken. On a retryable failure that is "Try
    // Again", so a test with repeated failures has to queue a choice that ends the loop.
    std::size_t choice = choices.empty() ? 0 : choices.front();
    if (!choices.empty()) choices.pop_front();
    co_return triedAgain(outcome, choice);
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (auto& a : shown) out.push_back(a.messageText);
    return out;
  }
};

// The co_return is never reached, but it makes the function a coroutine. The error is therefore
// thrown inside the task and reaches whoever awaits it, not the code that calls failingCall.
Task<int> failingCall(ServerError error) {
  throw error;
  co_return 0;
}

PrintLogEntry row(std::string id) {
  PrintLogEntry e;
  e.at = "2025-03-07T14:05:09Z";
  e.printerName = "Zebra";
  e.outcome = PrintLogEntry::Outcome::done;
  e.jobId = std::move(id);
  return e;
}

// Members are destroyed in reverse order, so io and clock outlive the server, the agent and the
// sender that use them.
class SupportLogSenderTest : public testing::Test {
 protected:
  asio::io_context io;
  VirtualClock clock;
  ScriptedServer server{clock};
  // Wraps the server's transport in SetUp and notes the thread of the requests, which the test
  // with another thread reads.
  ThreadLog threads;
  std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
  std::shared_ptr<Agent> agent;
  std::shared_ptr<SupportLogSender> sender;
  ScriptedPrompt prompt;

  void SetUp() override {
    // Standing answers, used whenever no single-use answer is queued with answerOnce. They come
    // first because the agent contacts the server as soon as it runs.
    server.answer("POST heartbeat", {200, R"({"updateRequired":false})"});
    server.answer("PUT printers", {200, R"({"ok":true})"});
    server.answer(kRoute, {201, R"({"reference":"SL-1"})"});
    agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test", "2.0.1", threads.noting(server.transport())), store,
                          30s, [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); }, clock);
    // The pairing must be in the store before start, so that the agent comes up already paired
    // with Store A.
    store->record = PairingRecord::paired(DeviceKey("key-A"), "Store A", "a.example", std::nullopt);
    agent->start();
    runFor(io, clock, 1s);
    sender = SupportLogSender::create(agent, agent->api());
  }
  // Releases the sender before the agent it works with, then runs the loop once more so that work
  // still queued can end while io and the server exist.
  void TearDown() override {
    sender.reset();
    agent.reset();
    runFor(io, clock, 1s);
  }

  // A test body is not a coroutine and can't await. This drives io and the virtual clock until the
  // task is done and returns its result.
  template <class T>
  T run(Task<T> task) {
    return runTask(io, clock, std::move(task));
  }

  // Takes a new snapshot on each call, so two calls give submissions with different ids.
  SupportLogSubmission submission(std::optional<std::string> note = "It jams") {
    return run(sender->snapshot(note, "2.0.1", {row("paj_1")},
                                [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{queue("Zebra")}); }));
  }

  // The application's send-log action: the pending submission if any, else consent and a new one;
  // then send and show, again while the user asks to try again.
  static Task<std::vector<O>> sendLog(SupportLogSender& sender, SupportPrompt& prompt) {
    // Both references must outlive the coroutine; the tests ensure this by running it to its end
    // with run.
    std::optional<SupportLogSubmission> s = sender.pending();
    std::vector<O> outcomes;
    if (!s) {
      auto note = co_await prompt.askForNote();
      // Cancelled consent ends the action before a snapshot exists, so nothing can be sent or
      // held.
      if (!note) co_return outcomes;
      s = co_await sender.snapshot(note, "2.0.1", {row("paj_1")}, [] { return std::optional<std::vector<CUPSQueue>>(); });
    }
    // The same submission goes out on each turn, so a retry repeats the id and the body byte for
    // byte. The loop ends when show returns false, after "Later" or "OK".
    while (true) {
      O outcome = co_await sender.send(*s);
      outcomes.push_back(outcome);
      if (!co_await prompt.show(outcome)) break;
    }
    co_return outcomes;
  }

  // Makes one authorised call fail as unreachable, which moves the agent's status to unreachable.
  // The error itself is of no interest and is caught here.
  void changeConnection() {
    try {
      run(agent->authorized<int>([](DeviceKey) { return failingCall(ServerError::unreachable()); }));
    } catch (const ServerError&) {
      // The call fails by design: it only moves the connection state.
    }
  }
  // The answer is single-use and is queued right before the pairing that takes it. Name and key
  // are put into the JSON unescaped, so they must not contain quotes or backslashes.
  void pairWith(const std::string& storeName, const std::string& key) {
    server.answerOnce("POST pairing/redeem", {200, R"({"key":")" + key + R"(","storeName":")" + storeName + R"("})"});
    run(agent->pair("ABCDE12345", "Desk", std::nullopt));
  }
  // Leaves a submission pending by answering its upload with a retryable 500. A failed ASSERT here
  // only returns from this helper; the calling test goes on.
  void holdPending() {
    server.answerOnce(kRoute, {500, R"({"ok":false,"message":"Try later"})"});
    run(sender->send(submission()));
    ASSERT_TRUE(sender->pending());
  }
};

TEST_F(SupportLogSenderTest, SnapshotReadsQueuesAndVersions) {
  // The spaces and the line break around the note must be gone in the body.
  auto s = submission("  Labels are blank \n");
  JSON body = JSON::parse(s.body);
  EXPECT_EQ(body["submissionId"], s.id.lowercasedString());
  EXPECT_EQ(body["appVersion"], "2.0.1");
  // The system's own name, without another system's prefix; the key keeps its wire name.
  EXPECT_EQ(body["macosVersion"], oneLineVersion(operatingSystemVersionString()));
  EXPECT_FALSE(body["macosVersion"].get<std::string>().starts_with("macOS")) << body["macosVersion"];
  EXPECT_EQ(body["note"], "Labels are blank");
  ASSERT_EQ(body["printers"].size(), 1u);
  EXPECT_EQ(body["printers"][0]["queue"], "Zebra");
  ASSERT_EQ(body["entries"].size(), 1u);
  EXPECT_EQ(body["entries"][0]["jobId"], "paj_1");
  EXPECT_NE(submission().id, s.id);  // a new id each time
}

TEST_F(SupportLogSenderTest, QueueReaderWithoutAnswerOrFailingGivesNoPrinters) {
  // One reader has no answer and the other throws. Neither may stop the snapshot: both lead to an
  // empty printers list, with the key still present.
  std::vector<SupportLogSender::QueueReader> readers = {
      [] { return std::optional<std::vector<CUPSQueue>>(); },
      []() -> std::optional<std::vector<CUPSQueue>> { throw std::runtime_error("cupsd is gone"); },
  };
  for (auto& reader : readers) {
    auto s = run(sender->snapshot(std::nullopt, "2.0.1", {}, reader));
    JSON body = JSON::parse(s.body);
    EXPECT_EQ(body["printers"], JSON::array());
    EXPECT_FALSE(body.contains("note"));
  }
}

TEST_F(SupportLogSenderTest, PendingFollowsTheOutcome) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    O outcome;
    bool held;
  };
  const std::string reach = "Can’t reach Orvane. Check this computer’s internet connection and try again.";
  // A submission is held when sending it again may help. A partly sent log is held only if it can
  // still be finished. An answer of 200 without a reference proves nothing was received and counts
  // like an unreachable server. A log that is too large is not held, as the same bytes would be
  // too large again.
  const std::vector<Case> cases = {
      {"sent", {201, R"({"reference":"SL-2"})"}, O::sent("SL-2"), false},
      {"partly sent, can finish", {409, R"({"reference":"SL-3","error":"files_not_attached"})"},
       O::partlySent("SL-3", "", true), true},
      {"partly sent, cannot finish", {409, R"({"reference":"SL-3","error":"send_failed","message":"No mail"})"},
       O::partlySent("SL-3", "No mail", false), false},
      {"rate limited", errorAnswer(429, "support_log_rate_limited"), O::rateLimited(std::nullopt), true},
      {"failed, retryable", {500, R"({"ok":false,"message":"Down"})"}, O::failed("Down", true), true},
      {"unreachable", {0, "", true}, O::failed(reach, true), true},
      {"empty answer", {200, "{}"}, O::failed(reach, true), true},
      {"too large", errorAnswer(413, "support_log_too_large"), O::failed("The print log could not be sent.", false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A submission from the row before may still be held, so the check of pending also shows that
    // the new one takes its place or clears it.
    auto s = submission();
    server.answerOnce(kRoute, c.answer);
    EXPECT_EQ(run(sender->send(s)), c.outcome);
    EXPECT_FALSE(sender->isSending());
    if (c.held)
      EXPECT_EQ(sender->pending(), s);
    else
      EXPECT_FALSE(sender->pending());
    // The server lists all uploads since the start of the test, so this row's request is the last
    // one.
    auto sent = server.to(kRoute);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body, s.body);
    EXPECT_EQ(sent.back().header("authorization"), "Bearer key-A");
  }
}

TEST_F(SupportLogSenderTest, MenuTitleThroughAnUpload) {
  EXPECT_EQ(sender->menuTitle(), "Send Log to Support…");
  holdPending();
  EXPECT_EQ(sender->menuTitle(), "Finish Sending Log to Support…");

  // The answer takes 10 s of virtual time, so the upload is still under way when the test looks
  // after 5 s.
  server.answerOnce(kRoute, {201, R"({"reference":"SL-5"})", false, 10s});
  std::optional<O> outcome;
  // The lambda captures nothing on purpose. Its object is gone at the end of the statement while
  // the coroutine runs on; parameters live in the coroutine itself, captures would not.
  spawnTask(io.get_executor(), [](SupportLogSender& s, SupportLogSubmission sub, std::optional<O>& out) -> Task<void> {
    out.emplace(co_await s.send(std::move(sub)));
  }(*sender, *sender->pending(), outcome));
  runFor(io, clock, 5s);
  EXPECT_TRUE(sender->isSending());
  // The submission is already held during the upload, yet the title must say "Sending": an upload
  // in progress takes precedence over a pending one.
  EXPECT_TRUE(sender->pending());
  EXPECT_EQ(sender->menuTitle(), "Sending Log to Support…");
  runUntil(io, clock, [&] { return outcome.has_value(); });
  EXPECT_EQ(outcome, O::sent("SL-5"));
  EXPECT_FALSE(sender->isSending());
  EXPECT_FALSE(sender->pending());
  EXPECT_EQ(sender->menuTitle(), "Send Log to Support…");
}

TEST_F(SupportLogSenderTest, CancelledUploadIsARetryableFailureAndIsHeld) {
  server.answerOnce(kRoute, {201, R"({"reference":"SL-5"})", false, 60s});
  auto s = submission();
  std::optional<O> outcome;
  TaskHandle task = spawnTask(io.get_executor(), [](SupportLogSender& sender, SupportLogSubmission sub,
                                                    std::optional<O>& out) -> Task<void> {
    out.emplace(co_await sender.send(std::move(sub)));
  }(*sender, s, outcome));
  runFor(io, clock, 5s);
  ASSERT_TRUE(sender->isSending());
  task.cancel();
  // The answer would come only after 60 s, so an outcome within 1 s can only stem from the
  // cancellation. It has to be a returned outcome and not an exception, or out would never be
  // filled.
  runUntil(io, clock, [&] { return outcome.has_value(); }, 1s);
  EXPECT_EQ(outcome, O::failed("The log couldn’t be sent. Try again.", true));
  EXPECT_EQ(sender->pending(), s);
  EXPECT_FALSE(sender->isSending());
  EXPECT_EQ(sender->menuTitle(), "Finish Sending Log to Support…");
}

// The sender is a main-thread object: a caller elsewhere still gets the gate and the upload run
// on the main thread, and its answer back on its own.
TEST_F(SupportLogSenderTest, ACallerOnAnotherThreadIsServedOnTheMainThread) {
  const auto mainThread = std::this_thread::get_id();
  std::thread::id readerThread;
  auto s = runOnAnotherThread(io, sender->snapshot("From elsewhere", "2.0.1", {row("paj_9")}, [&] {
    readerThread = std::this_thread::get_id();
    return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{queue("Zebra")});
  }));
  EXPECT_NE(readerThread, mainThread);  // the queue reader still runs off the main thread
  EXPECT_EQ(JSON::parse(s.body)["note"], "From elsewhere");

  // The agent's own requests from SetUp are already in the list, so the uploads are counted from
  // here.
  const auto before = threads.threads().size();
  server.answerOnce(kRoute, {500, R"({"ok":false,"message":"Down"})"});
  EXPECT_EQ(runOnAnotherThread(io, sender->send(s)), O::failed("Down", true));
  EXPECT_EQ(sender->pending(), s);
  EXPECT_FALSE(sender->isSending());
  // The 500 was used up by the first upload, so this one gets the standing answer SL-1 and clears
  // the pending submission.
  EXPECT_EQ(runOnAnotherThread(io, sender->send(s)), O::sent("SL-1"));
  EXPECT_FALSE(sender->pending());

  auto used = threads.threads();
  // Exactly two new requests means that each send made one upload, and the loop below checks both.
  ASSERT_EQ(used.size(), before + 2);
  for (auto i = before; i < used.size(); ++i) EXPECT_EQ(used[i], mainThread) << "upload " << i - before;
}

TEST_F(SupportLogSenderTest, NotPairedSendsNothing) {
  auto s = submission();
  // This agent has an empty store and is never started, but it shares the API and so the server.
  // An upload attempt would show up in the server's list.
  auto unpaired = Agent::create(io.get_executor(), agent->api(), std::make_shared<MemoryPairingStore>(), 30s,
                                [] { return std::optional<std::vector<CUPSQueue>>(); }, clock);
  auto lone = SupportLogSender::create(unpaired, unpaired->api());
  EXPECT_EQ(run(lone->send(s)),
            O::failed("Pair this computer with Labelcrest first, so support knows which store it is.", false));
  EXPECT_FALSE(lone->pending());
  EXPECT_TRUE(server.to(kRoute).empty());
}

TEST_F(SupportLogSenderTest, ConnectionChangeKeepsPendingOtherStoreDropsIt) {
  // This submission belongs to Store A. Losing the connection doesn't change the store, so it
  // stays; pairing with Store B does, and support must not get it under another store's key.
  holdPending();
  changeConnection();
  ASSERT_EQ(agent->status(), AgentStatus::paired("Store A", AgentStatus::Connection::unreachable));
  EXPECT_TRUE(sender->pending());
  pairWith("Store B", "key-B");
  ASSERT_EQ(agent->status().pairedValue()->storeName, "Store B");
  EXPECT_FALSE(sender->pending());

  // Held for store B, then the Mac is removed: dropped, and pairing with B again brings nothing back.
  holdPending();
  // The agent sends a heartbeat every 30 s, so the refusal is met well within the minute allowed
  // below.
  server.answerOnce("POST heartbeat", errorAnswer(403, "device_removed", "Removed by the owner"));
  runUntil(io, clock, [&] { return agent->status().is<AgentStatus::Removed>(); }, 1min);
  ASSERT_TRUE(agent->status().is<AgentStatus::Removed>());
  EXPECT_FALSE(sender->pending());
  // Same store, new key: a submission dropped on removal must not reappear because the store's
  // name matches again.
  pairWith("Store B", "key-B2");
  EXPECT_FALSE(sender->pending());
}

TEST_F(SupportLogSenderTest, ObserverHoldsTheSenderWeakly) {
  std::weak_ptr<SupportLogSender> weak = sender;
  sender.reset();
  // The agent is still alive, so this shows that its observer keeps no owning pointer to the
  // sender.
  EXPECT_TRUE(weak.expired());
  changeConnection();  // the observer must cope with a sender that is gone
  pairWith("Store B", "key-B");
  EXPECT_EQ(agent->status().pairedValue()->storeName, "Store B");
}

TEST_F(SupportLogSenderTest, TryAgainResendsTheSameBytes) {
  prompt.notes = {"Printer jams"};
  // The first 0 is "Try Again" on the failure, the second is the single "OK" on the success.
  prompt.choices = {0, 0};
  // Single-use answers are taken in the order they were queued: first no connection, then success.
  server.answerOnce(kRoute, {0, "", true});
  server.answerOnce(kRoute, {201, R"({"reference":"SL-77"})"});
  auto outcomes = run(sendLog(*sender, prompt));
  const std::string reach = "Can’t reach Orvane. Check this computer’s internet connection and try again.";
  EXPECT_EQ(outcomes, (std::vector<O>{O::failed(reach, true), O::sent("SL-77")}));
  auto sent = server.to(kRoute);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(JSON::parse(sent[0].body)["note"], "Printer jams");
  // Consent, failure, success: consent is asked once although the log was sent twice.
  ASSERT_EQ(prompt.shown.size(), 3u);
  EXPECT_EQ(prompt.shown[1].buttons, (std::vector<std::string>{"Try Again", "Later"}));
  EXPECT_TRUE(prompt.shown[1].warning);
  EXPECT_EQ(prompt.shown[2].messageText, "Your log was sent to Orvane support");
  EXPECT_EQ(prompt.shown[2].informativeText, "Reference: SL-77. Quote it when you contact support.");
  EXPECT_EQ(prompt.shown[2].buttons, (std::vector<std::string>{"OK"}));
  EXPECT_FALSE(sender->pending());
}

TEST_F(SupportLogSenderTest, LaterHoldsTheSubmissionAndTheNextActionSkipsConsent) {
  prompt.notes = {""};  // "Send" with an empty field
  prompt.choices = {1};  // "Later"
  server.answerOnce(kRoute, {500, R"({"ok":false,"message":"Down"})"});
  EXPECT_EQ(run(sendLog(*sender, prompt)), (std::vector<O>{O::failed("Down", true)}));
  ASSERT_TRUE(sender->pending());
  EXPECT_EQ(sender->menuTitle(), "Finish Sending Log to Support…");

  // No note is queued any more, so the second action must go straight from the held submission to
  // the outcome dialog.
  prompt.shown.clear();
  EXPECT_EQ(run(sendLog(*sender, prompt)), (std::vector<O>{O::sent("SL-1")}));
  EXPECT_EQ(prompt.titles(), (std::vector<std::string>{"Your log was sent to Orvane support"}));
  auto sent = server.to(kRoute);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_FALSE(JSON::parse(sent[0].body).contains("note"));
}

TEST_F(SupportLogSenderTest, RateLimitShowsOKAndStillHoldsTheSubmission) {
  prompt.notes = {"x"};
  ScriptedAnswer limited = errorAnswer(429, "support_log_rate_limited");
  server.answerOnce(kRoute, limited);
  auto outcomes = run(sendLog(*sender, prompt));
  // The dialog offers only "OK", so the default choice 0 does not mean another try here and the
  // loop ends after one upload. The submission is held all the same.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].as<O::RateLimited>());
  ASSERT_EQ(prompt.shown.size(), 2u);
  EXPECT_EQ(prompt.shown[1].messageText, "Too many logs sent from this computer");
  EXPECT_EQ(prompt.shown[1].buttons, (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(sender->pending());
}

TEST_F(SupportLogSenderTest, CancelledConsentSendsNothing) {
  // The outer list has one entry, and that entry holds no value: the user closed the consent
  // dialog with Cancel.
  prompt.notes = {std::nullopt};
  EXPECT_TRUE(run(sendLog(*sender, prompt)).empty());
  EXPECT_TRUE(server.to(kRoute).empty());
  EXPECT_FALSE(sender->pending());
}

}  // namespace
}  // namespace orvane::test
