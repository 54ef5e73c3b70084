// Real crashes of a child process, turned into envelopes by the next start on the same folder,
// and that envelope's way through the relay to a local store server.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "CrashChild.hpp"
#include "OrvanePrintAgent/CrashReporting.hpp"
#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CrashReports/CrashReportTunnel.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Environment.hpp"
#include "Support/RelayFixture.hpp"
#include "Support/ScriptedServer.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualTime.hpp"

extern char** environ;

namespace orvane {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The link names the running program itself, whatever the working directory or the name it was
// started by.
fs::path self() { return fs::read_symlink("/proc/self/exe"); }

// A missing folder counts as empty, since the queue may not have been created yet. The order of
// the result is whatever the file system gives.
std::vector<fs::path> filesEndingIn(const fs::path& folder, std::string_view suffix) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
  return out;
}

// The crash tests' world: the caches folder (whose com.orvane.printagent folder is the queue
// of a development build) and a home folder that holds this program, so its path names the
// "account" that must not leave the machine.
class CrashWorld : public ::testing::Test {
 protected:
  test::TemporaryFolder caches;
  // Takes the folder two levels above the program as home. For /x/build/tests/prog that is
  // /x/build, and the masked path is "~/tests/prog".
  fs::path home = self().parent_path().parent_path();
  // Declared after the folder they point to, so the variables are restored before the folder is
  // removed.
  test::ScopedEnvironment cacheHome{"XDG_CACHE_HOME", caches.path().c_str()};
  test::ScopedEnvironment homeFolder{"HOME", home.c_str()};
  fs::path queue = caches.path() / "com.orvane.printagent";

  // Closes the client while the folder and the variables are still in place, also when a failed
  // assertion left a test early.
  void TearDown() override { CrashClient::close(); }

  // Starts this program as a crash child and gives its wait status.
  int crashChild(const std::string& kind) {
    // The sanitizers' own handlers would report the crash themselves instead of ours.
    const char* asan = std::getenv("ASAN_OPTIONS");
    test::SpawnOptions options;
    // The caller's options come first and ours last, because a later setting overrides an earlier
    // one of the same name.
    options.environment["ASAN_OPTIONS"] =
        (asan ? std::string(asan) + ":" : "") +
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
    pid_t pid = test::spawnProcess({self().string(), test::kCrashChildFlag, kind}, options);
    // A failed start gives -1, which WIFSIGNALED does not take for a death by signal, so the tests
    // stop at that assertion.
    if (pid < 0) return -1;
    return test::waitForExit(pid);
  }

  // Reads the first three lines of the envelope: its header, the first item's header and that
  // item's payload. This works because the payload's JSON stands on a single line.
  static json payloadOf(const std::string& envelope) {
    std::istringstream in(envelope);
    std::string header, item, payload;
    std::getline(in, header);
    std::getline(in, item);
    std::getline(in, payload);
    return json::parse(payload);
  }
};

// What this program's path looks like once masked.
std::string maskedSelf(const fs::path& home) { return "~/" + fs::relative(self(), home).string(); }

TEST_F(CrashWorld, EachCrashGivesOneScrubbedSymbolisedEnvelopeAtTheNextStart) {
  struct Case {
    std::string kind;
    // An uncaught exception ends in std::terminate, which aborts, so that case shares SIGABRT with
    // the plain abort and just the function name tells them apart.
    int signal;
    std::string function;
  } cases[] = {
      {"null-dereference", SIGSEGV, "crashByNullDereference"},
      {"abort", SIGABRT, "crashByAbort"},
      {"uncaught-exception", SIGABRT, "crashByUncaughtException"},
      {"stack-overflow", SIGSEGV, "crashByStackOverflow"},  // handled on the alternate stack
  };
  // Every upload fails, so the envelope stays in the queue, where the test can read it.
  Transport notConnected = [](HTTPRequest) -> Task<HTTPAnswer> {
    throw TransportError(TransportError::Kind::failed, "Not connected to the internet.");
    co_return HTTPAnswer{};
  };
  // Debian points libdw at a debug-info server: the client must never ask one.
  std::atomic<int> debugInfoRequests{0};
  test::TestServer debugInfo;
  debugInfo.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++debugInfoRequests;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  debugInfo.start();
  test::ScopedEnvironment debugInfoServer("DEBUGINFOD_URLS", debugInfo.baseURL().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each round starts with an empty queue, so the counts of exactly one below belong to this
    // crash.
    fs::remove_all(queue);
    int status = crashChild(c.kind);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << "the child dies of its own signal";
    ASSERT_EQ(filesEndingIn(queue, ".crash").size(), 1u);

    // The test process now plays the next start on the same folder: the child's .crash file must
    // become one .envelope file. Closing the client before the folder is read keeps its threads
    // from changing it meanwhile.
    CrashReporting::start(Flavor::dev, notConnected, AppIdentity::of(Bundle::main()));
    EXPECT_FALSE(CrashClient::flush(60)) << "the relay's try-later keeps the envelope";
    CrashClient::close();
    EXPECT_TRUE(filesEndingIn(queue, ".crash").empty());
    auto envelopes = filesEndingIn(queue, ".envelope");
    ASSERT_EQ(envelopes.size(), 1u);
    json event = payloadOf(test::readFile(envelopes[0]));

    EXPECT_EQ(event["environment"], "dev");
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], c.signal);
    EXPECT_EQ(exception["type"], c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT");
    const json& frames = exception["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    std::optional<json> crashing;
    // The crashing call stands at the end of the list, so the search runs backwards over at most
    // the last 8 frames. With 20 frames it looks at indexes 19 down to 12. A function named only
    // further out does not count.
    for (std::size_t i = frames.size(); i-- > 0 && frames.size() - i <= 8;)
      if (frames[i].value("function", "").find(c.function) != std::string::npos) {
        crashing = frames[i];
        break;
      }
    ASSERT_TRUE(crashing) << "no top frame names " << c.function << ": " << frames.dump(1);
    EXPECT_TRUE(crashing->value("filename", "").ends_with("CrashChild.cpp")) << crashing->dump();
    EXPECT_GT(crashing->value("lineno", 0), 0);
    EXPECT_EQ(crashing->value("package", ""), maskedSelf(home));

    bool sawSelf = false;
    for (const auto& image : event["debug_meta"]["images"]) {
      std::string file = image.value("code_file", "");
      // No image path may begin with the home folder, as that would carry the account's name. The
      // program's own image must be there in masked form, so an empty list cannot pass.
      EXPECT_FALSE(file.starts_with(home.string())) << file;
      if (file == maskedSelf(home)) {
        sawSelf = true;
        EXPECT_FALSE(image.value("code_id", "").empty()) << "its build id";
      }
    }
    EXPECT_TRUE(sawSelf);
    for (const auto& f : frames) EXPECT_FALSE(f.value("package", "").starts_with(home.string()));
    EXPECT_FALSE(event["contexts"]["device"].contains("name"));
    EXPECT_TRUE(event["contexts"]["device"].contains("arch"));
    EXPECT_TRUE(event["contexts"].contains("os"));
    EXPECT_FALSE(event.contains("user"));
    EXPECT_FALSE(event.contains("server_name"));
  }
  EXPECT_EQ(debugInfoRequests.load(), 0);
}

// Runs the agent's loop in real time until `done` holds or the time is up: the crash client
// works on threads of its own.
bool pumpUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Uses the real clock, as the crash client does its work in real time. The condition is tested
  // before the limit, so one that already holds returns true without running the loop.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A loop that has run out of work stays stopped, and run_for would return at once without
    // this. The slices of 5 ms bound how long a finished condition goes unnoticed.
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool flushWhilePumping(asio::io_context& io) {
  // The flush blocks until the uploads are answered, and those answers need the loop that this
  // thread runs. Calling it here directly would leave each waiting for the other until the 60
  // seconds are over, so it gets a thread of its own.
  auto flushed = std::async(std::launch::async, [] { return CrashClient::flush(60); });
  pumpUntil(io, [&] { return flushed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return flushed.get();
}

TEST_F(CrashWorld, TheNextStartOfAPairedAgentUploadsTheCrashThroughTheRelayAfterARateLimit) {
  ASSERT_TRUE(WIFSIGNALED(crashChild("null-dereference")));

  struct Upload {
    std::string body, authorization, contentType;
  };
  // Guards the list of uploads, which the server's threads fill while the test reads it.
  std::mutex lock;
  std::vector<Upload> uploads;
  test::TestServer http;
  http.server().Post("/api/print-agent/crash-reports", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    uploads.push_back({req.body, req.get_header_value("Authorization"), req.get_header_value("Content-Type")});
    // The first upload is refused with a wait of 120 seconds, and later ones succeed. Two uploads
    // in the list therefore mean one refusal and one delivery.
    if (uploads.size() == 1) {
      res.status = 429;
      res.set_header("Retry-After", "120");
      res.set_content(R"({"ok":false,"error":"crash_report_rate_limited"})", "application/json");
    } else {
      res.set_content(R"({"ok":true})", "application/json");
    }
  });
  http.server().Post("/api/print-agent/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"updateRequired":false})", "application/json");
  });
  http.server().Put("/api/print-agent/printers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  http.start();
  auto uploadCount = [&] {
    std::lock_guard guard(lock);
    return uploads.size();
  };

  asio::io_context io;
  // The agent and the relay's session share this clock, so the two minutes of the hold pass with
  // one call to advance(). Network and loop still run in real time.
  test::VirtualClock clock{test::afterAnyHold()};
  PrintAgentAPI api(http.baseURL(), "2.0", curlTransport(CurlTransportOptions{.caFile = "", .allowHTTP = true}));
  auto store = std::make_shared<test::MemoryPairingStore>();
  store->record = PairingRecord::paired(DeviceKey("dk_crash_e2e"), "Corner Shop", std::nullopt, std::nullopt);
  auto agent = Agent::create(io.get_executor(), api, store, std::chrono::hours(24),
                             [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); }, clock);

  // As the application starts: the relay's session, the client, the flush observer, the agent.
  CrashReporting::start(Flavor::dev, CrashReports::session(agent, api, clock.wall()), AppIdentity::of(Bundle::main()));
  // Observing starts before the agent does, so the change to connected that sends the queue cannot
  // be missed.
  agent->observeStatus([](const AgentStatus& s) { CrashReporting::flushWhenConnected(s); });
  agent->start();
  ASSERT_TRUE(pumpUntil(io, [&] { return uploadCount() >= 1; })) << "becoming connected sends the queue";
  EXPECT_FALSE(flushWhilePumping(io)) << "during the hold the envelope stays queued";
  // The count is still 1 although a flush was tried: the relay has turned it down by itself.
  EXPECT_EQ(uploadCount(), 1u) << "the hold answers without asking the store";
  ASSERT_EQ(filesEndingIn(queue, ".envelope").size(), 1u);
  // Read now, because the file is gone after the delivery. It is compared with the second upload
  // to show that the envelope travels unchanged.
  const std::string envelope = test::readFile(filesEndingIn(queue, ".envelope")[0]);

  // Moves the clock by exactly the 120 seconds of Retry-After, so the hold must be over at that
  // moment and not some time later.
  clock.advance(std::chrono::seconds(120));
  EXPECT_TRUE(flushWhilePumping(io));
  EXPECT_TRUE(filesEndingIn(queue, ".envelope").empty());
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].body, envelope);
    EXPECT_EQ(uploads[1].authorization, "Bearer dk_crash_e2e");
    EXPECT_EQ(uploads[1].contentType, "application/x-sentry-envelope");
    EXPECT_EQ(payloadOf(uploads[1].body)["exception"]["values"][0]["type"], "SIGSEGV");
  }

  // The client stops first, as it sends through the tunnel; then the tunnel is emptied, and the
  // agent goes last. The 20 slices of 5 ms afterwards let work still queued for them finish while
  // the loop, clock and server exist.
  CrashClient::close();
  CrashReportTunnel::install({});
  agent.reset();
  for (int i = 0; i < 20; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
}

}  // namespace
}  // namespace orvane
