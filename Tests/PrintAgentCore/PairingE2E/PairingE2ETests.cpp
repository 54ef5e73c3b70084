// One pairing from end to end: a local store server, the real keyring and the real cupsd.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/KeychainPairingStore.hpp"
#include "PrintAgentCore/PairingFlow.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/ScriptedScreens.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// One request as it arrived. The authorization is empty when the header was missing, which is how
// the test sees that a call carried no key.
struct Seen {
  std::string route;
  std::string authorization;
  std::string body;
};

// The store server: one pairing code, one store, and a record of every request.
class StoreServer {
 public:
  static constexpr const char* kCode = "AB12C-DE34F";
  static constexpr const char* kKey = "dk_e2e_5f1c";

  // The routes are set before the server starts. Their handlers run on the server's own threads
  // while the test reads the record, so access to seen_ goes through mutex_.
  StoreServer() {
    auto& s = server_.server();
    s.Post("/api/print-agent/pairing/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      // Noted before the code is checked, so a refused look-up is counted too.
      note("lookup", req);
      // The match is exact: " AB12C-DE34F\n" sent untrimmed would get the 404. The comma
      // expression ends in set_content, which returns void, so the return fits a handler without a
      // result.
      if (JSON::parse(req.body).value("code", "") != kCode)
        return res.status = 404, res.set_content(R"({"ok":false,"error":"pairing_code_invalid"})", "application/json");
      res.set_content(R"({"storeName":"Corner Shop","storeDomain":"corner.example"})", "application/json");
    });
    s.Post("/api/print-agent/pairing/redeem", [this](const httplib::Request& req, httplib::Response& res) {
      note("redeem", req);
      // The domain differs on purpose from the look-up's corner.example, so the saved record shows
      // which of the two answers it came from.
      res.set_content(JSON{{"key", kKey}, {"storeName", "Corner Shop"}, {"storeDomain", "other.example"}}.dump(),
                      "application/json");
    });
    s.Post("/api/print-agent/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      note("heartbeat", req);
      res.set_content(R"({"updateRequired":false})", "application/json");
    });
    s.Put("/api/print-agent/printers", [this](const httplib::Request& req, httplib::Response& res) {
      note("printers", req);
      res.set_content(R"({"ok":true})", "application/json");
    });
    server_.start();
  }

  std::string baseURL() const { return server_.baseURL() + "/"; }

  // Returns copies made under the lock, so the caller can go through them while more requests
  // arrive.
  std::vector<Seen> seen(const std::string& route) {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (auto& s : seen_)
      if (s.route == route) out.push_back(s);
    return out;
  }

 private:
  void note(const std::string& route, const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({route, req.get_header_value("Authorization"), req.body});
  }
  test::TestServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The secret stored for service + "pairing", read past the store under test.
std::optional<std::string> storedSecret(const std::string& service) {
  std::string out;
  // A failed command and an empty output both count as no item.
  if (test::shell("secret-tool lookup service '" + service + "' account pairing", &out) != 0 || out.empty())
    return std::nullopt;
  return out;
}

// Needs a working cupsd and a session bus with a keyring. The process id in the service name keeps
// runs at the same time from touching each other's item.
class PairingEndToEnd : public ::testing::Test {
 protected:
  // Made of safe characters only: it goes into shell commands.
  const std::string service = "com.orvane.printagent.e2e-" + std::to_string(::getpid());
  std::unique_ptr<test::BackendQueue> queue;

  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, which must therefore cope with a
    // queue that was never made.
    ASSERT_EQ(test::cupsRigProblem(), "");
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "No session bus: run the suite through rig/test, which starts the keyring";
    queue = std::make_unique<test::BackendQueue>("pairing");
  }

  void TearDown() override {
    // Runs after a failed test as well, so no pairing item stays behind in the keyring.
    test::shell("secret-tool clear service '" + service + "' account pairing");
    queue.reset();
  }
};

// Follows one pairing in order: typed code, look-up, confirmation, redeem, saved item, then
// heartbeats and the printer report made with the new key. The server's record and the keyring
// item are read separately from the agent, so its own status isn't the only evidence.
TEST_F(PairingEndToEnd, PairsSavesBeatsAndReportsThePrintersOnce) {
  StoreServer store;
  asio::io_context io;
  test::VirtualClock clock;
  PrintAgentAPI api(store.baseURL(), "3.1.0", curlTransport(CurlTransportOptions{.caFile = "", .allowHTTP = true}));
  // The real cupsd, seen through this test's own queue: other tests add and remove queues meanwhile.
  Agent::QueueReader ownQueue = [name = queue->name()]() -> std::optional<std::vector<CUPSQueue>> {
    // A nullopt is handed on as it is, so a list that couldn't be read isn't mistaken for an empty
    // one.
    auto queues = CUPSPrinters::installedQueues();
    if (queues) std::erase_if(*queues, [&](const CUPSQueue& q) { return q.name != name; });
    return queues;
  };
  auto keychain = std::make_shared<KeychainPairingStore>(service);
  auto agent = Agent::create(io.get_executor(), api, keychain, 30s, ownQueue, clock);
  agent->start();
  ASSERT_EQ(agent->status(), AgentStatus::unpaired());

  auto screens = std::make_shared<test::ScriptedScreens>();
  // The blank and the line break around the code must be gone by the time it reaches the server;
  // the look-up body is compared with kCode below.
  screens->codes = {" AB12C-DE34F\n"};
  screens->confirmations = {true};
  ASSERT_TRUE(test::runTask(io, clock, PairingFlow{agent, screens, "Packing bench PC"}.run(std::nullopt)));
  // The last part names the store being left; "-" means none, as the agent was unpaired.
  EXPECT_EQ(screens->shown, (std::vector<std::string>{"code:", "confirm:Corner Shop|corner.example|-"}));

  auto lookups = store.seen("lookup");
  auto redeems = store.seen("redeem");
  // Fatal, because the checks below index the first entry of each list.
  ASSERT_EQ(lookups.size(), 1u);
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_EQ(JSON::parse(lookups[0].body), (JSON{{"code", StoreServer::kCode}}));
  // A redeem is what brings the key, so the request itself must carry none.
  EXPECT_EQ(redeems[0].authorization, "");
  EXPECT_EQ(JSON::parse(redeems[0].body),
            (JSON{{"code", StoreServer::kCode}, {"computerName", "Packing bench PC"}, {"appVersion", "3.1.0"}}));

  // In the keyring with the domain the user confirmed, not the redeem answer's.
  std::optional<std::string> secret = storedSecret(service);
  ASSERT_TRUE(secret) << "no pairing item in the Secret Service";
  EXPECT_EQ(JSON::parse(*secret),
            JSON::parse(R"({"paired":{"key":"dk_e2e_5f1c","storeName":"Corner Shop","storeDomain":"corner.example"}})"));
  // A new store object does the reading, so the record has to come from the keyring and not from
  // anything the agent's store remembers.
  EXPECT_EQ(KeychainPairingStore(service).load(),
            PairingRecord::paired(DeviceKey(StoreServer::kKey), "Corner Shop", "corner.example", std::nullopt));

  // Three beats: the list goes out after the first and is unchanged after the others.
  ASSERT_TRUE(test::runUntil(io, clock, [&] { return store.seen("heartbeat").size() >= 3; }, 2min));
  // The extra second lets a report set off by the third beat arrive, so a wrong second report
  // would be counted.
  test::runFor(io, clock, 1s);
  for (const Seen& beat : store.seen("heartbeat")) {
    EXPECT_EQ(beat.authorization, std::string("Bearer ") + StoreServer::kKey);
    EXPECT_EQ(beat.body, "");
  }
  auto reports = store.seen("printers");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].authorization, std::string("Bearer ") + StoreServer::kKey);
  JSON printers = JSON::parse(reports[0].body)["printers"];
  // Exactly one, because ownQueue drops the other queues of the shared cupsd.
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0]["queue"], queue->name());
  EXPECT_FALSE(printers[0]["papers"].empty());  // the label sizes of its PPD came through
  EXPECT_EQ(agent->status(), AgentStatus::paired("Corner Shop", AgentStatus::Connection::connected));

  // The agent is let go first and the loop then runs on, so that work it left pending can end
  // while the clock, the loop and the server still exist.
  agent.reset();
  test::runFor(io, clock, 1s);
}

}  // namespace
}  // namespace orvane
