/*
 * Gives agent tests an agent whose clock, server, printer queues and pairing store are all in the
 * test's hands. SetUp scripts the default answers before it creates the agent and subscribes to
 * its status, but it doesn't start it. A test changes what it needs and then calls start or
 * startPaired. Everything runs on the test's own thread through one io_context.
 */
#pragma once
// An agent on a virtual clock, a pairing store in memory and a scripted server.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <map>

#include "PrintAgentCore/Agent.hpp"
#include "Support/ScriptedServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane::test {

inline CUPSQueue queueNamed(const std::string& name) {
  CUPSQueue q;
  q.name = name;
  return q;
}

class AgentTest : public ::testing::Test {
 protected:
  asio::io_context io;
  VirtualClock clock;
  ScriptedServer server{clock};
  std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
  // Read anew on each queue read, so a test can change it while the agent lives.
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
    // The agent is let go first; the virtual second then lets remaining work run while io, clock
    // and server still exist.
    agent.reset();
    runFor(io, clock, std::chrono::seconds(1));
  }

  void startPaired(const std::string& key = "key-A", const std::string& store = "Store A",
                   std::optional<std::string> domain = "a.example", std::optional<Pairing> previous = std::nullopt) {
    // The parameter hides the member, hence this->. The record has to be in place before start()
    // loads it.
    this->store->record = PairingRecord::paired(DeviceKey(key), store, domain, previous);
    start();
  }

  void start() { startAndLoad(io, clock, *agent); }

  template <class T>
  T run(Task<T> task) {
    return runTask(io, clock, std::move(task));
  }

  // Runs a keyed call that gives `value` or throws `error`, with the gate.
  std::exception_ptr gateFailure(std::function<Task<int>(DeviceKey)> call) {
    try {
      run(agent->authorized<int>(std::move(call)));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  AgentStatus::Connection connection() const {
    const auto* p = agent->status().pairedValue();
    // EXPECT_NE doesn't end the function, so the null check below is still needed.
    EXPECT_NE(p, nullptr);
    return p ? p->connection : AgentStatus::Connection::connecting;
  }
};

inline Task<int> answering(int v) { co_return v; }
inline Task<int> failing(ServerError e) {
  throw e;
  // Never reached, but it makes this a coroutine; without it the exception would leave the call
  // itself and not the task.
  co_return 0;
}

}  // namespace orvane::test
