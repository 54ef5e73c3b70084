/*
 * Checks the heartbeat loop: when it beats, what each answer does to the connection, and when the
 * printer list is sent along. Apart from the last test, the tests script the server's answers and
 * run the io context on a virtual clock, then compare the times of the requests, so minutes pass
 * without waiting. An answer set with answerOnce serves a single request, while one set with
 * answer stays in force. The list follows a successful beat and is compared with what was last
 * settled, so the tests change the queues between runs to provoke a new report. The last test uses
 * a real TLS server and real time to count connections.
 */
#include "AgentFixture.hpp"
#include "PrintAgentCore/API/CurlTransport.hpp"
#include "Support/LogCapture.hpp"
#include "Support/MemoryPairingStore.hpp"
#include "Support/TestServer.hpp"

#include <mutex>
#include <set>

namespace orvane::test {
namespace {

using Conn = AgentStatus::Connection;
using namespace std::chrono_literals;

TEST_F(AgentTest, BeatsAtAFixedRate) {
  server.answer("POST heartbeat", {200, R"({"updateRequired":false})", false, 1s});
  startPaired();
  runFor(io, clock, 95s);
  // The interval runs from start to start: with a second spent on each answer, the beats are still
  // 30 s apart, not 31.
  EXPECT_EQ(server.timesOf("POST heartbeat"), (std::vector<double>{0, 30, 60, 90}));
}

TEST_F(AgentTest, AnOverrunningBeatIsFollowedAtOnce) {
  server.answerOnce("POST heartbeat", {200, R"({"updateRequired":false})", false, 45s});
  server.answer("POST heartbeat", {200, R"({"updateRequired":false})", false, 1s});
  startPaired();
  runFor(io, clock, 80s);
  // The beat due at 30 s is missed while the first one runs, and is sent at 45 s when that ends.
  // The rhythm then restarts from there, giving 75 s and not 60 s.
  EXPECT_EQ(server.timesOf("POST heartbeat"), (std::vector<double>{0, 45, 75}));
}

TEST_F(AgentTest, CancellingWhileAsleepEndsTheLoop) {
  startPaired();
  // At 10 s the first beat is over and the loop is asleep until 30 s, the moment at which it has
  // to be stopped.
  runFor(io, clock, 10s);
  ASSERT_EQ(server.timesOf("POST heartbeat").size(), 1u);
  // Forgetting the pairing cancels the heartbeat.
  server.answer("POST heartbeat", {403, R"({"ok":false,"error":"device_removed"})"});
  try {
    run(agent->authorized<int>([](DeviceKey) { return failing(ServerError::deviceRemoved("")); }));
  } catch (...) {
    // The call fails by design; what counts is the heartbeat after it.
  }
  runFor(io, clock, 120s);
  EXPECT_EQ(server.timesOf("POST heartbeat").size(), 1u);
  EXPECT_FALSE(agent->heartbeatRunning());
}

TEST_F(AgentTest, TheAgentsEndEndsTheLoop) {
  startPaired();
  runFor(io, clock, 10s);
  // The sleeping loop must not keep the agent alive: once the last owner lets go, no beat follows
  // in the next two minutes.
  agent.reset();
  runFor(io, clock, 120s);
  EXPECT_EQ(server.timesOf("POST heartbeat").size(), 1u);
}

TEST_F(AgentTest, HeartbeatConnectionTable) {
  struct Case {
    const char* name;
    Conn before;
    ScriptedAnswer answer;
    Conn after;
  };
  // Heartbeats are stricter than the gate: a 429 makes the connection unreachable here but leaves
  // it alone after a keyed call. A good beat clears updateRequired, which a keyed success does
  // not, yet it leaves osprelInactive. The answer "{}" lacks the expected field and so counts as a
  // failure despite its 200.
  const std::vector<Case> cases = {
      {"connecting, success", Conn::connecting, {200, R"({"updateRequired":false})"}, Conn::connected},
      {"unreachable, update required", Conn::unreachable, {200, R"({"updateRequired":true})"}, Conn::updateRequired},
      {"osprel, update required", Conn::osprelInactive, {200, R"({"updateRequired":true})"}, Conn::updateRequired},
      {"update required, success", Conn::updateRequired, {200, R"({"updateRequired":false})"}, Conn::connected},
      {"osprel, success", Conn::osprelInactive, {200, R"({"updateRequired":false})"}, Conn::osprelInactive},
      {"connected, rate limited", Conn::connected, {429, ""}, Conn::unreachable},
      {"connected, 404 with code", Conn::connected, {404, R"({"ok":false,"error":"route_not_found"})"}, Conn::unreachable},
      {"connected, osprel", Conn::connected, {403, R"({"ok":false,"error":"osprel_inactive"})"}, Conn::osprelInactive},
      {"connected, 502", Conn::connected, {502, "<html>"}, Conn::unreachable},
      {"connected, unreadable answer", Conn::connected, {200, "{}"}, Conn::unreachable},
      {"connected, 426", Conn::connected, {426, ""}, Conn::updateRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bring the agent to `before` without the loop interfering.
    agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test", "1.0", server.transport()), store,
                          std::chrono::hours(1000), [this] { return queues; }, clock);
    // A long interval and a fresh agent per row mean that the loop adds only its first beat; what
    // follows comes from the row itself.
    store->record = PairingRecord::paired(DeviceKey("k"), "S", std::nullopt, std::nullopt);
    server.answerOnce("POST heartbeat", {200, R"({"updateRequired":false})"});
    start();
    runFor(io, clock, 1s);
    ASSERT_EQ(connection(), Conn::connected);
    if (c.before == Conn::osprelInactive || c.before == Conn::updateRequired || c.before == Conn::unreachable) {
      ServerError e = c.before == Conn::osprelInactive   ? ServerError::osprelInactive()
                      : c.before == Conn::updateRequired ? ServerError::updateRequired()
                                                         : ServerError::unreachable();
      try {
        run(agent->authorized<int>([e](DeviceKey) { return failing(e); }));
      } catch (...) {
        // The call fails by design: it only brings the connection into the state under test.
      }
    } else if (c.before == Conn::connecting) {
      // Same record: connecting again, while the new loop's first beat stays unanswered.
      server.answerOnce("POST heartbeat", {200, R"({"updateRequired":false})", false, std::chrono::hours(100)});
      start();
    }
    ASSERT_EQ(connection(), c.before);
    server.answerOnce("POST heartbeat", c.answer);
    // refresh takes the row's answer at once, without waiting for the loop's interval.
    run(agent->refresh());
    EXPECT_EQ(connection(), c.after);
  }
}

TEST_F(AgentTest, UpdateRequiredFromConnectingTellsConnectedFirst) {
  server.answer("POST heartbeat", {200, R"({"updateRequired":true})"});
  startPaired("k", "S");
  runFor(io, clock, 1s);
  // The request itself succeeds before its body is acted on, so the status passes through
  // connected on its way to updateRequired.
  EXPECT_EQ(heard, (std::vector<AgentStatus>{AgentStatus::paired("S", Conn::connecting), AgentStatus::paired("S", Conn::connected),
                                             AgentStatus::paired("S", Conn::updateRequired)}));
}

TEST_F(AgentTest, PrinterListIsSentOnceWhileUnchanged) {
  startPaired("key-A");
  runFor(io, clock, 65s);
  // Beats at 0, 30 and 60 s each read the queues, but only the first finds a list the server has
  // not had.
  EXPECT_EQ(server.timesOf("POST heartbeat").size(), 3u);
  auto sent = server.to("PUT printers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer key-A");
  EXPECT_EQ(queueReads, 3);
  // The added queue is noticed at the 90 s beat, which sends the list a second time.
  queues->push_back(queueNamed("Second_Printer"));
  runFor(io, clock, 30s);
  EXPECT_EQ(server.to("PUT printers").size(), 2u);
}

TEST_F(AgentTest, RefusedListIsLoggedOnceAndNotResent) {
  LogCapture log;
  server.answer("PUT printers", {413, R"({"ok":false,"error":"payload_too_large","message":"big"})"});
  startPaired();
  runFor(io, clock, 95s);
  // Four beats pass by 95 s with one request and one log line: a refusal settles the matter for
  // that list. Only a changed list is tried again.
  EXPECT_EQ(server.to("PUT printers").size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Orvane Print Agent: the server refused the printer list (413 payload_too_large big)"});
  queues->push_back(queueNamed("Second_Printer"));
  runFor(io, clock, 30s);
  EXPECT_EQ(server.to("PUT printers").size(), 2u);
}

TEST_F(AgentTest, RefusalWithoutCodeOrMessageKeepsTheBlanks) {
  LogCapture log;
  server.answer("PUT printers", {400, ""});
  startPaired();
  runFor(io, clock, 1s);
  // The two blanks after 400 are the separators around an empty code and before an empty message.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Orvane Print Agent: the server refused the printer list (400  )"});
}

TEST_F(AgentTest, ServerErrorOnTheListIsRetriedAfterTheNextBeat) {
  server.answerOnce("PUT printers", {500, ""});
  startPaired();
  runFor(io, clock, 35s);
  // A 500 leaves the list unsent, so the 30 s beat tries again; that one succeeds, and the 60 s
  // beat sends nothing.
  EXPECT_EQ(server.to("PUT printers").size(), 2u);
  runFor(io, clock, 30s);
  EXPECT_EQ(server.to("PUT printers").size(), 2u);
}

TEST_F(AgentTest, NoQueuesMeansNoReportButAnEmptyListIsReported) {
  // No value means that the queues could not be read, which must not reach the server as "no
  // printers". An empty vector is a real answer and is sent as such at the 60 s beat.
  queues.reset();
  startPaired();
  runFor(io, clock, 35s);
  EXPECT_TRUE(server.to("PUT printers").empty());
  queues = std::vector<CUPSQueue>{};
  runFor(io, clock, 30s);
  auto sent = server.to("PUT printers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"printers":[]})");
}

TEST_F(AgentTest, AFailingQueueReaderSkipsTheReportButNotTheLoop) {
  // The agent is replaced before startPaired, so the loop started there uses the throwing reader.
  agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test", "1.0", server.transport()), store,
                        std::chrono::seconds(30),
                        []() -> std::optional<std::vector<CUPSQueue>> { throw std::runtime_error("CUPS went away"); }, clock);
  startPaired();
  runFor(io, clock, 65s);
  EXPECT_EQ(server.timesOf("POST heartbeat").size(), 3u);
  EXPECT_TRUE(server.to("PUT printers").empty());
}

TEST_F(AgentTest, NoReportAfterAFailedBeat) {
  server.answer("POST heartbeat", {503, ""});
  startPaired();
  runFor(io, clock, 65s);
  EXPECT_TRUE(server.to("PUT printers").empty());
  // The queues are not even read after a failed beat.
  EXPECT_EQ(queueReads, 0);
}

// Over the product's transport and a store that keeps idle connections open as a production
// front end does, every beat goes over the connection the first one opened: no TLS set-up per
// beat. The interval is real but short; the store's keep-alive outlasts it as it outlasts 30 s.
TEST(HeartbeatOverTLS, BeatsReuseTheOpenConnection) {
  std::mutex lock;
  // Declared before the server, so they outlive its handlers, which refer to them. Those run on
  // the server's own threads, hence the lock.
  std::vector<int> beats;
  std::set<int> connections;
  TestServer server(TestServer::TLS::trusted);
  server.server().set_keep_alive_timeout(120);
  server.server().Post("/api/print-agent/heartbeat", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    beats.push_back(req.remote_port);
    connections.insert(req.remote_port);
    res.set_content(R"({"updateRequired":false})", "application/json");
  });
  server.server().Put("/api/print-agent/printers", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    // The printer report is recorded too: it has to share the beats' connection, or the set grows
    // to two.
    connections.insert(req.remote_port);
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.start();
  CurlTransportOptions options;
  options.caFile = Certificates::shared().caFile.string();
  asio::io_context io;
  auto agent = Agent::create(io.get_executor(), PrintAgentAPI(server.baseURL(), "1.0", curlTransport(options)),
                             pairedStore("key-A"), 300ms,
                             [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); });
  agent->start();
  // A limit in real time keeps a stalled loop from hanging the test; the io context runs in short
  // slices so that the count is checked often.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  auto count = [&] {
    std::lock_guard guard(lock);
    return beats.size();
  };
  while (count() < 3 && std::chrono::steady_clock::now() < limit) io.run_for(20ms);
  // The agent goes first and the context runs a little longer, so that the loop can finish before
  // the context is destroyed.
  agent.reset();
  io.run_for(50ms);
  std::lock_guard guard(lock);
  ASSERT_GE(beats.size(), 3u);
  // Every new TCP connection open at the same time has its own client port, so a single port in
  // the set means that one connection carried all requests.
  EXPECT_EQ(connections.size(), 1u) << "a beat opened a connection of its own";
}

}  // namespace
}  // namespace orvane::test
