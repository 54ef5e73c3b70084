// The client's options per flavour, the scrubbing hook and the flush on connection.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "OrvanePrintAgent/CrashReporting.hpp"
#include "PrintAgentCore/CrashReports/CrashReportTunnel.hpp"
#include "Support/Environment.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {
using CrashClient::Event;
using nlohmann::json;

// Completes at once with a default-constructed answer, so the tests can fill the transport
// parameter without any network traffic.
const Transport noSession = [](HTTPRequest) -> Task<HTTPAnswer> { co_return HTTPAnswer{}; };

TEST(CrashReportingOptions, EveryFlavourTurnsEveryCollectionOffAndDevelopmentKeepsItsQueueInTheCacheFolder) {
  // The table below holds absolute paths, so the cache root is pinned here instead of being taken
  // from the machine that runs the test.
  test::ScopedEnvironment environment("XDG_CACHE_HOME", "/var/cache/someone");
  struct Case {
    Flavor flavor;
    std::string environment;
    // Production and staging are expected to share one folder, while dev gets a folder named after
    // the bundle identifier. The bundle passed below carries no identifier, so
    // com.orvane.printagent is the name AppIdentity falls back to.
    std::optional<std::string> cacheFolder;
  } cases[] = {
      {Flavor::production, "production", "/var/cache/someone/crash-reports/orvane-print-agent"},
      {Flavor::staging, "staging", "/var/cache/someone/crash-reports/orvane-print-agent"},
      {Flavor::dev, "dev", "/var/cache/someone/com.orvane.printagent"},
  };
  for (const auto& c : cases) {
    CrashClient::Options o;
    // Whatever the client's defaults, the set-up turns them off.
    o.sendDefaultPii = o.captureFailedRequests = o.networkTracking = o.fileIOTracing = true;
    o.automaticPerformanceTracing = o.captureLogMessages = true;
    o.maxBreadcrumbs = 100;
    o.tracesSampleRate = 1;
    CrashReporting::configure(o, c.flavor, noSession, AppIdentity::of(Bundle(JSON::object())));
    EXPECT_EQ(o.dsn, CrashReports::dsn);
    EXPECT_EQ(o.environment, c.environment);
    // Turned into an optional string so that an unset folder compares as nullopt instead of being
    // dereferenced, and a mismatch prints as readable text.
    EXPECT_EQ(o.cacheFolder ? std::optional<std::string>(o.cacheFolder->string()) : std::nullopt, c.cacheFolder);
    EXPECT_TRUE(o.transport && o.beforeSend);
    // The six switches are checked as one expression: a failure says that at least one stayed on,
    // not which one.
    EXPECT_FALSE(o.sendDefaultPii || o.captureFailedRequests || o.networkTracking || o.fileIOTracing ||
                 o.automaticPerformanceTracing || o.captureLogMessages);
    // The values set before configure were 100 and 1, so these two zeros can only have come from
    // configure.
    EXPECT_EQ(o.maxBreadcrumbs, 0);
    EXPECT_EQ(o.tracesSampleRate, 0);
  }
}

TEST(CrashReportingOptions, TheOptionsAreSetOnlyOnTheMainThread) {
  // The launch policy forces a second thread; with the default policy the lambda might run inside
  // get(), on the main thread. What it throws is stored in the future and thrown again by get(),
  // where EXPECT_THROW can see it.
  auto off = std::async(std::launch::async, [] {
    CrashClient::Options o;
    CrashReporting::configure(o, Flavor::production, noSession, AppIdentity::of(Bundle::main()));
  });
  EXPECT_THROW(off.get(), std::logic_error);
  auto started = std::async(std::launch::async, [] { CrashReporting::start(Flavor::production, noSession, AppIdentity::of(Bundle::main())); });
  EXPECT_THROW(started.get(), std::logic_error);
  // The client's state belongs to the whole process, so this shows that start threw before it set
  // anything up. It also relies on other tests closing a client they started.
  EXPECT_FALSE(CrashClient::queueFolder()) << "nothing was started";
}

// A build whose bundle names no usable identifier keeps its queue in a folder of its own: the
// files of other programs in the caches folder, which look like the client's, stay untouched.
TEST(CrashReportingOptions, AnEmptyBundleIdentifierNeverMakesTheCachesFolderTheQueue) {
  test::TemporaryFolder caches;
  test::ScopedEnvironment cacheHome{"XDG_CACHE_HOME", caches.path().string()};
  const std::vector<std::string> others{"other.crash", ".tmp-other", "other.envelope"};
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the client starts.
  for (const auto& name : others) std::ofstream(caches.path() / name) << "another program's";
  const AppIdentity identity = AppIdentity::of(Bundle(JSON{{"CFBundleIdentifier", ""}}));

  // Called directly, not through std::async, because start throws away from the main thread.
  CrashReporting::start(Flavor::dev, noSession, identity);
  EXPECT_EQ(CrashClient::queueFolder(), caches.path() / "com.orvane.printagent");
  // Closing before the files are read brings whatever the client does to its folder at start and
  // at close into the check. It also leaves no running client behind for other tests.
  CrashClient::close();
  for (const auto& name : others) EXPECT_EQ(test::readFile(caches.path() / name), "another program's") << name;
}

// Passing std::nullopt builds a frame without a package, which scrubbing must leave absent and not
// turn into an empty path.
CrashClient::Frame frameIn(std::optional<std::string> package) {
  CrashClient::Frame f;
  f.function = "work";
  f.package = std::move(package);
  return f;
}

// Each case fills an event in `given` and checks the scrubbed result in `expect`. Harmless
// neighbours are asserted too, so scrubbing too much fails as surely as scrubbing too little.
TEST(CrashReportingScrub, RemovesPersonalDataAndMasksAccountNamesWithoutDroppingAnything) {
  struct Case {
    const char* name;
    std::function<void(Event&)> given;
    std::function<void(const Event&)> expect;
  } cases[] = {
      {"user, request, server name, breadcrumbs and extra",
       [](Event& e) {
         e.user = json{{"username", "alice"}};
         e.request = json{{"url", "https://x"}};
         e.serverName = "alices-laptop";
         e.breadcrumbs = std::vector<json>{json{{"message", "m"}}};
         e.extra = json{{"k", "v"}};
       },
       [](const Event& e) {
         EXPECT_FALSE(e.user || e.request || e.serverName || e.breadcrumbs || e.extra);
         // The loop sets this id before `given` runs; finding it again shows that the event itself
         // survives when its personal fields are cleared.
         EXPECT_EQ(e.eventId, "0123456789abcdef0123456789abcdef");
       }},
      {"a device context with its name and another entry",
       [](Event& e) {
         // Both contexts have a "name" key, but only the device's is a name the user may have
         // chosen. Removal therefore has to depend on the context, not on the key alone.
         e.contexts = std::map<std::string, CrashClient::Context>{{"device", json{{"name", "Alice’s PC"}, {"arch", "x86_64"}}},
                                                                  {"os", json{{"name", "Debian"}}}};
       },
       [](const Event& e) {
         ASSERT_TRUE(e.contexts);
         EXPECT_EQ(e.contexts->at("device"), (json{{"arch", "x86_64"}}));
         EXPECT_EQ(e.contexts->at("os"), (json{{"name", "Debian"}}));
       }},
      {"no contexts", [](Event&) {}, [](const Event& e) { EXPECT_FALSE(e.contexts); }},
      {"contexts without a device",
       [](Event& e) { e.contexts = std::map<std::string, CrashClient::Context>{{"app", json{{"name", "x"}}}}; },
       [](const Event& e) { EXPECT_EQ(e.contexts->at("app"), (json{{"name", "x"}})); }},
      {"images under /home, /Users and /usr/lib, and one without a path",
       [](Event& e) {
         // Only the component right after /home/ or /Users/ is masked: /home/alice/.local/bin/x
         // becomes /home/~/.local/bin/x. The rest of the path stays, so the image can still be
         // recognised.
         for (auto path : {std::optional<std::string>("/home/alice/.local/bin/orvane-print-agent"),
                           std::optional<std::string>("/Users/alice/Applications/Agent"),
                           std::optional<std::string>("/usr/lib/x86_64-linux-gnu/libc.so.6"), std::optional<std::string>()})
           e.images.push_back({path, "ab", 0x1000, 0x100});
       },
       [](const Event& e) {
         // Asserted, not just expected, because the lines below index up to 3 and would read past
         // the end if an image had been dropped.
         ASSERT_EQ(e.images.size(), 4u);
         EXPECT_EQ(e.images[0].codeFile, "/home/~/.local/bin/orvane-print-agent");
         EXPECT_EQ(e.images[1].codeFile, "/Users/~/Applications/Agent");
         EXPECT_EQ(e.images[2].codeFile, "/usr/lib/x86_64-linux-gnu/libc.so.6");
         EXPECT_FALSE(e.images[3].codeFile);
       }},
      {"frames of exceptions, threads and the event, one without a package",
       [](Event& e) {
         // Frames sit in three separate places: exceptions, threads and the event itself. Each
         // gets its own path here, so a place that scrubbing skips shows up by itself.
         CrashClient::Exception x;
         x.stacktrace = CrashClient::Stacktrace{{frameIn("/home/alice/lib/a.so"), frameIn(std::nullopt)}};
         e.exceptions.push_back(x);
         e.exceptions.push_back(CrashClient::Exception{});  // no stack trace
         e.threads.push_back({7, true, CrashClient::Stacktrace{{frameIn("/Users/alice/b")}}});
         e.stacktrace = CrashClient::Stacktrace{{frameIn("/usr/lib/c.so")}};
       },
       [](const Event& e) {
         ASSERT_EQ(e.exceptions.size(), 2u);
         EXPECT_EQ(e.exceptions[0].stacktrace->frames[0].package, "/home/~/lib/a.so");
         EXPECT_FALSE(e.exceptions[0].stacktrace->frames[1].package);
         EXPECT_FALSE(e.exceptions[1].stacktrace);
         EXPECT_EQ(e.threads[0].stacktrace->frames[0].package, "/Users/~/b");
         EXPECT_EQ(e.stacktrace->frames[0].package, "/usr/lib/c.so");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e;
    e.eventId = "0123456789abcdef0123456789abcdef";
    c.given(e);
    // The event is moved in, and the returned temporary lives until `expect` has finished with its
    // reference.
    c.expect(CrashReporting::scrub(std::move(e)));
  }
}

// Counts the flushes that flushWhenConnected starts, each on its own thread.
struct Flushes {
  // Guards the fields below, which the flush threads write while the test thread waits or reads.
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
  bool offMain = true;
  std::vector<double> timeouts;

  CrashReporting::Flush flush() {
    // The callable keeps a pointer to this object, so the object has to outlive the flushes it
    // counts.
    return [this](double timeout) {
      std::lock_guard guard(lock);
      ++count;
      // On Linux the main thread's id equals the process id, so a different id means another
      // thread. Because of the &&, a single flush on the main thread leaves this false for good.
      offMain = offMain && syscall(SYS_gettid) != getpid();
      timeouts.push_back(timeout);
      // Notifying while the lock is held keeps the waiter in reach from returning before this call
      // is done with the condition variable.
      changed.notify_all();
    };
  }
  // Waits for `n` flushes; a flush that was wrongly started shows as one too many later.
  bool reach(int n) {
    std::unique_lock guard(lock);
    // If n is already reached, as it is for n = 0, this returns without waiting. Only a missing
    // flush costs the full ten seconds.
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return count >= n; }) && count == n;
  }
};

// The second case opens with the very status the first one ended on and still expects a flush. So
// flushWhenConnected judges the one status it is given and remembers no earlier one: a caller that
// repeats a connected status starts another flush.
TEST(CrashReportingFlush, EveryChangeIntoConnectedStartsOneFlush) {
  using C = AgentStatus::Connection;
  struct Step {
    AgentStatus status;
    // A running total within the case, not a count per step: the first case goes 0, 1, 1, 2.
    int flushesSoFar;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"connecting, connected, unreachable, connected again",
       {{AgentStatus::paired("Corner Shop", C::connecting), 0},
        {AgentStatus::paired("Corner Shop", C::connected), 1},
        {AgentStatus::paired("Corner Shop", C::unreachable), 1},
        {AgentStatus::paired("Corner Shop", C::connected), 2}}},
      {"another store while connected",
       {{AgentStatus::paired("Corner Shop", C::connected), 1}, {AgentStatus::paired("Market Hall", C::connected), 2}}},
      {"never connected",
       {{AgentStatus::unpaired(), 0},
        {AgentStatus::paired("Corner Shop", C::osprelInactive), 0},
        {AgentStatus::paired("Corner Shop", C::updateRequired), 0},
        {AgentStatus::removed(""), 0},
        {AgentStatus::paired("Corner Shop", C::connected), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter for each case, so its totals start from zero.
    Flushes flushes;
    for (const auto& step : c.steps) {
      CrashReporting::flushWhenConnected(step.status, flushes.flush());
      EXPECT_TRUE(flushes.reach(step.flushesSoFar)) << step.status.title();
    }
    std::lock_guard guard(flushes.lock);
    EXPECT_TRUE(flushes.offMain);
    // The test hands over no timeout, so the 10 is the value flushWhenConnected itself passes on.
    for (double t : flushes.timeouts) EXPECT_EQ(t, 10);
  }
}

}  // namespace
}  // namespace orvane
