/*
 * Lets tests drive a real Agent without network, keychain or waiting. AgentTest gives the agent a
 * Transport from ScriptedServer, a MemoryPairingStore and a VirtualClock; tests script the
 * answers, call startPaired, let virtual time pass and then look at the recorded requests, saves
 * and statuses. Server and fixture share the one clock, so request times and answer delays are on
 * the agent's own time scale.
 */
#pragma once
// An agent on a virtual clock, a pairing store in memory and a scripted server.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <map>

#include "PrintAgentCore/Agent.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane::test {

// A failing save throws before it touches anything, so both the history in saves and the current
// record stay as they were.
class MemoryPairingStore : public PairingStore {
 public:
  std::optional<PairingRecord> record;
  std::vector<PairingRecord> saves;
  bool failSaves = false;
  std::optional<PairingRecord> load() override { return record; }
  void save(const PairingRecord& r) override {
    if (failSaves) throw KeychainError(-25291);
    saves.push_back(r);
    record = r;
  }
};

struct ScriptedAnswer {
  int status = 200;
  std::string body = R"({"ok":true})";
  std::chrono::milliseconds delay{0};
};

// Answers requests by "METHOD path" (path below the API prefix): the queued answers first, then
// the standing one. Records every request.
class ScriptedServer {
 public:
  explicit ScriptedServer(VirtualClock& clock) : clock_(clock) {}
  std::vector<HTTPRequest> requests;
  std::vector<double> times;  // virtual seconds at which each request arrived
  std::map<std::string, std::deque<ScriptedAnswer>> queued;
  std::map<std::string, ScriptedAnswer> standing;

  void answer(const std::string& route, ScriptedAnswer a) { standing[route] = std::move(a); }
  void answerOnce(const std::string& route, ScriptedAnswer a) { queued[route].push_back(std::move(a)); }

  // requests and times grow together, so an index in one belongs to the same request in the other.
  std::vector<double> timesOf(const std::string& route) const {
    std::vector<double> out;
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (routeOf(requests[i]) == route) out.push_back(times[i]);
    return out;
  }

  std::vector<HTTPRequest> requestsTo(const std::string& route) const {
    std::vector<HTTPRequest> out;
    for (auto& r : requests)
      if (routeOf(r) == route) out.push_back(r);
    return out;
  }

  // The prefix is 17 characters long, so a POST to .../api/print-agent/heartbeat gives "POST
  // heartbeat". A query string stays in the route, and a URL without the prefix is used whole.
  static std::string routeOf(const HTTPRequest& r) {
    auto pos = r.url.find("/api/print-agent/");
    return r.method + " " + (pos == std::string::npos ? r.url : r.url.substr(pos + 17));
  }

  Transport transport() {
    return [this](HTTPRequest req) -> Task<HTTPAnswer> {
      // Recorded before the delay, so a test can see a request whose answer is still outstanding.
      requests.push_back(req);
      times.push_back(clock_.elapsed());
      std::string route = routeOf(req);
      ScriptedAnswer a;
      if (auto it = queued.find(route); it != queued.end() && !it->second.empty()) {
        a = it->second.front();
        // Taken off the queue before the sleep, so overlapping requests to one route get
        // successive answers in order of arrival.
        it->second.pop_front();
      } else if (auto s = standing.find(route); s != standing.end()) {
        a = s->second;
      } else {
        // A route nobody scripted gets a 404 instead of hanging the test.
        a = ScriptedAnswer{404, R"({"ok":false,"error":"route_not_found"})"};
      }
      if (a.delay.count() > 0) co_await clock_.sleepFor(a.delay);
      co_return HTTPAnswer{a.body, HTTPResponse{a.status, {}}};
    };
  }

 private:
  VirtualClock& clock_;
};

inline CUPSQueue queueNamed(const std::string& name) {
  CUPSQueue q;
  q.name = name;
  return q;
}

class AgentTest : public ::testing::Test {
 protected:
  asio::io_context io;
  VirtualClock clock;
  // Holds a reference to clock, which must therefore be declared first.
  ScriptedServer server{clock};
  std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
  // Read afresh at each call of the agent's queue reader, so a test can change it midway.
  std::optional<std::vector<CUPSQueue>> queues = std::vector<CUPSQueue>{queueNamed("Label_Printer")};
  int queueReads = 0;
  std::vector<AgentStatus> heard;
  std::shared_ptr<Agent> agent;

  void SetUp() override {
    server.answer("POST heartbeat", {200, R"({"updateRequired":false})"});
    server.answer("PUT printers", {200, R"({"ok":true})"});
    agent = Agent::create(io.get_executor(), PrintAgentAPI("https://store.test", "1.0", server.transport()), store,
                          std::chrono::seconds(30),
                          [this]() {
                            ++queueReads;
                            return queues;
                          },
                          clock);
    agent->observeStatus([this](const AgentStatus& s) { heard.push_back(s); });
  }

  void TearDown() override {
    // The agent goes while io and clock still exist; the extra virtual second lets coroutines in
    // flight finish before the members are destroyed.
    agent.reset();
    runFor(io, clock, std::chrono::seconds(1));
  }

  void startPaired(const std::string& key = "key-A", const std::string& store = "Store A",
                   std::optional<std::string> domain = "a.example", std::optional<Pairing> previous = std::nullopt) {
    // The parameter store hides the member, hence this->. The record is set directly, so saves
    // holds only what the agent saved itself.
    this->store->record = PairingRecord::paired(DeviceKey(key), store, domain, previous);
    agent->start();
  }

  template <class T>
  T run(Task<T> task) {
    return runTask(io, clock, std::move(task));
  }

  // Runs a keyed call that gives `value` or throws `error`, with the gate.
  std::exception_ptr gateFailure(std::function<Task<int>(DeviceKey)> call) {
    // Returns the caught exception so that a test can examine its type; null means the call
    // succeeded.
    try {
      run(agent->authorized<int>(std::move(call)));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  AgentStatus::Connection connection() const {
    const auto* p = agent->status().pairedValue();
    EXPECT_NE(p, nullptr);
    // EXPECT_NE doesn't end the function, so an unpaired agent needs a value here to avoid a null
    // dereference.
    return p ? p->connection : AgentStatus::Connection::connecting;
  }
};

inline Task<int> answering(int v) { co_return v; }
inline Task<int> failing(ServerError e) {
  throw e;
  // Never reached, but it makes this function a coroutine, so the error comes out of the awaited
  // task and not out of the call to failing.
  co_return 0;
}

}  // namespace orvane::test
