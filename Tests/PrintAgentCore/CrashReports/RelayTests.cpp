/*
 * Checks the crash report relay from its separate decisions up to whole deliveries. The first
 * tests call plain functions: which requests are intercepted, how account names are masked, which
 * errors drop an envelope and when a hold ends. The CrashRelay tests post envelopes through the
 * relay's transport, script the replies in server.answers and read what arrived in server.uploads.
 * The Tunnel tests install a delivery function of their own and record the callbacks the client
 * gets. Time is virtual, so holds of minutes cost no waiting. The delivery function and the hold
 * are static, so they carry over between tests unless reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Support/RelayFixture.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::codeAnswer;
using test::Heard;
using test::StoreAnswer;

// The decision rests on the host part of the URL alone: scheme, user, port, path and query do not
// matter. The host must match whole and in letter case, so the upper-case form, a longer name that
// begins with it, and a path that contains it are all left alone. The mailto address has the name
// after an @ but no host part.
TEST(CrashRelayInterception, TakesOnlyRequestsToThePlaceholderHost) {
  const std::string host = CrashReports::placeholderHost();
  ASSERT_FALSE(host.empty());
  // The .invalid domain is reserved and does not resolve, so a request that missed the
  // interception would reach no server.
  EXPECT_TRUE(host.ends_with(".invalid"));
  EXPECT_TRUE(CrashReports::dsn.starts_with("https://anykey@" + host + "/1"));
  EXPECT_TRUE(std::string(CrashReports::dsn).ends_with("/1"));

  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool intercepted;
  } cases[] = {
      {"https://" + host + "/api/1/envelope/", true},
      {"https://anykey@" + host + "/1", true},
      {"http://" + host + ":8080/anything?x=1", true},
      {"https://" + upper + "/api/1/envelope/", false},
      {"https://store.test/api/1/envelope/", false},
      {"https://" + host + ".example.com/api/1/envelope/", false},
      {"https://evil.example/" + host, false},
      {"mailto:someone@" + host, false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    HTTPRequest r;
    r.url = c.url;
    EXPECT_EQ(CrashReportTunnel::canInit(r), c.intercepted) << c.url;
  }
}

// The folder name right after a leading /Users/ or /home/ becomes ~, and the rest of the path
// stays. An empty name, as in "/Users//x", has nothing to mask, and the prefix must match in
// letter case and stand at the very start.
TEST(CrashRelayMasking, ReplacesOnlyALeadingAccountName) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"/Users/alice/Library/Logs/agent.log", "/Users/~/Library/Logs/agent.log"},
      {"/Users/alice", "/Users/~"},
      {"/Users/alice/", "/Users/~/"},
      {"/Users/Ädam Brown/Applications/Agent", "/Users/~/Applications/Agent"},
      {"/Users/", "/Users/"},
      {"/Users//x", "/Users//x"},
      {"/Users", "/Users"},
      {"/System/Library/Frameworks/AppKit", "/System/Library/Frameworks/AppKit"},
      {"/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
      {"/opt/Users/alice/lib", "/opt/Users/alice/lib"},
      {"Users/alice/lib", "Users/alice/lib"},
      {"/users/alice/lib", "/users/alice/lib"},
      {"", ""},
      {"/home/alice/.cache/com.orvane.printagent/1.envelope", "/home/~/.cache/com.orvane.printagent/1.envelope"},
      {"/home/alice", "/home/~"},
      {"/home/", "/home/"},
      {"/opt/home/alice/lib", "/opt/home/alice/lib"},
      {"/root/.local/bin/orvane-print-agent", "~/.local/bin/orvane-print-agent"},
      {"/root", "~"},
      {"/rooted/lib", "/rooted/lib"},
  };
  // With /root as the home folder, "/root/.local/bin/x" would become "~/.local/bin/x". The match
  // has to end at a folder boundary, which is why "/rooted/lib" stays whole.
  for (const Case& c : cases) EXPECT_EQ(CrashReports::withoutAccountName(c.path, "/root"), c.expected) << c.path;
}

// A slash at the end of the home folder makes no difference. A home of "/" or "" is ignored, since
// it would match system paths such as /usr/lib as well, and so is a relative one. The rule for
// /home/ works apart from the home given: with /home/alice as home, /home/bob/lib still becomes
// /home/~/lib.
TEST(CrashRelayMasking, AHomeFolderOutsideHomeIsMaskedOnlyWhenItNamesAFolder) {
  struct Case {
    std::optional<std::string_view> home;
    std::string path, expected;
  } cases[] = {
      {"/var/lib/alice/", "/var/lib/alice/bin/agent", "~/bin/agent"},
      {"/", "/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
      {"", "/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
      {"relative", "relative/lib", "relative/lib"},
      {std::nullopt, "/root/lib", "/root/lib"},
      {"/home/alice", "/home/bob/lib", "/home/~/lib"},
  };
  for (const Case& c : cases) EXPECT_EQ(CrashReports::withoutAccountName(c.path, c.home), c.expected) << c.path;
}

// tryLater keeps the envelope for another attempt, done gives it up. A known code decides before
// the status: 503 with crash_reports_not_configured is done, while a bare 503 waits. Codes are
// compared in letter case, so the misspelt 502 row counts as an unknown code and is done. Without
// a code, 404 and the 5xx rows wait and the other 4xx rows are dropped.
TEST(CrashRelayVerdict, ClassifiesEveryKindOfFailure) {
  auto of = [](auto error) { return crashReportDelivery(std::make_exception_ptr(error)); };
  using D = CrashReportDelivery;
  struct Case {
    std::string what;
    // An exception_ptr lets errors of unrelated types share one table, and it is also what
    // crashReportDelivery takes.
    std::exception_ptr error;
    D expected;
  } cases[] = {
      {"not paired", std::make_exception_ptr(Agent::KeyError::notPaired()), D::tryLater},
      {"pairing changed", std::make_exception_ptr(Agent::KeyError::pairingChanged()), D::tryLater},
      {"rate limited", std::make_exception_ptr(ServerError::rateLimited(30)), D::tryLater},
      {"rate limited, no delay", std::make_exception_ptr(ServerError::rateLimited(std::nullopt)), D::tryLater},
      {"unreachable", std::make_exception_ptr(ServerError::unreachable()), D::tryLater},
      {"forward failed", std::make_exception_ptr(ServerError::other(502, "crash_report_forward_failed", std::nullopt)), D::tryLater},
      {"route not found", std::make_exception_ptr(ServerError::other(404, "route_not_found", "x")), D::tryLater},
      {"too large", std::make_exception_ptr(ServerError::other(413, "crash_report_too_large", std::nullopt)), D::done},
      {"not configured", std::make_exception_ptr(ServerError::other(503, "crash_reports_not_configured", std::nullopt)), D::done},
      {"code in other case", std::make_exception_ptr(ServerError::other(502, "Crash_Report_Forward_Failed", std::nullopt)), D::done},
      {"404 bare", std::make_exception_ptr(ServerError::other(404, std::nullopt, std::nullopt)), D::tryLater},
      {"500 bare", std::make_exception_ptr(ServerError::other(500, std::nullopt, std::nullopt)), D::tryLater},
      {"503 bare", std::make_exception_ptr(ServerError::other(503, std::nullopt, "busy")), D::tryLater},
      {"400 bare", std::make_exception_ptr(ServerError::other(400, std::nullopt, std::nullopt)), D::done},
      {"499 bare", std::make_exception_ptr(ServerError::other(499, std::nullopt, std::nullopt)), D::done},
      {"405 bare", std::make_exception_ptr(ServerError::other(405, std::nullopt, std::nullopt)), D::done},
      {"unexpected response", std::make_exception_ptr(ServerError::unexpectedResponse()), D::done},
      {"device removed", std::make_exception_ptr(ServerError::deviceRemoved("gone")), D::done},
      {"osprel inactive", std::make_exception_ptr(ServerError::osprelInactive()), D::done},
      {"update required", std::make_exception_ptr(ServerError::updateRequired()), D::done},
      {"not available", std::make_exception_ptr(ServerError::printAgentNotAvailable("")), D::done},
      {"cancelled", std::make_exception_ptr(Cancelled()), D::done},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), D::done},
  };
  for (const Case& c : cases) EXPECT_EQ(crashReportDelivery(c.error), c.expected) << c.what;
  EXPECT_EQ(of(ServerError::pollReplaced()), D::done);
}

// A missing or NaN delay counts as 60 seconds, and zero or a negative one ends the hold at once.
// Fractions are kept, so 0.5 gives 500 ms. A delay too long for the clock, such as 1e300 seconds,
// is capped at Date::max().
TEST(CrashRelayHold, EndsAfterTheServersDelayWithoutOverflowing) {
  const Date now{std::chrono::seconds{1'800'000'000}};
  struct Case {
    std::optional<double> retryAfter;
    Date expected;
  } cases[] = {
      {120, now + 120s},
      {0.5, now + 500ms},
      {std::nullopt, now + 60s},
      {std::numeric_limits<double>::quiet_NaN(), now + 60s},
      {0, now},
      {-5, now},
      {-std::numeric_limits<double>::infinity(), now},
      {std::numeric_limits<double>::infinity(), Date::max()},
      {1e300, Date::max()},
  };
  // The -1 appears only in the failure message, in place of a missing delay.
  for (const Case& c : cases)
    EXPECT_EQ(CrashReports::holdEnd(now, c.retryAfter), c.expected) << (c.retryAfter ? *c.retryAfter : -1);
  // Here the delay itself fits, but the sum does not: one second before the maximum plus 3600
  // seconds has to stop at the maximum instead of wrapping into the past.
  EXPECT_EQ(CrashReports::holdEnd(Date::max() - 1s, 3600), Date::max());
}

// --- Through the relay's transport ---

using CrashRelay = test::RelayTest;

TEST_F(CrashRelay, ForwardsTheEnvelopeBytesWithTheDeviceKey) {
  pair("dk_crash_1");
  std::string envelope(200'000, '\0');
  // 131 is odd, so every run of 256 bytes holds each byte value once: 0, 131, 6, 137 and so on. A
  // relay that treated the body as text or stopped at a zero byte would fail the comparison.
  for (std::size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<char>((i * 131) % 256);

  // These bytes are not real gzip. The relay passes the label and the body on without decoding
  // either.
  Heard gzip = post(envelope, "gzip");
  Heard plain = post("{\"event_id\":\"1\"}\n{}", std::nullopt);
  EXPECT_TRUE(gzip.acceptedLocally());
  EXPECT_TRUE(plain.acceptedLocally());

  ASSERT_EQ(server.uploads.size(), 2u);
  const HTTPRequest& first = server.uploads[0].request;
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.url, "https://store.test/api/print-agent/crash-reports");
  EXPECT_EQ(first.timeout, 14);
  EXPECT_EQ(first.header("authorization"), "Bearer dk_crash_1");
  EXPECT_EQ(first.header("x-print-agent-version"), "2.0");
  EXPECT_EQ(first.header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(first.header("content-encoding"), "gzip");
  EXPECT_EQ(first.body, envelope);

  const HTTPRequest& second = server.uploads[1].request;
  EXPECT_EQ(second.header("content-encoding"), std::nullopt);
  EXPECT_EQ(second.body, "{\"event_id\":\"1\"}\n{}");
}

TEST_F(CrashRelay, AnswersTheClientByTheServersVerdict) {
  pair();
  // No row may be a rate limit, because its hold would keep the rows after it from reaching the
  // server.
  struct Case {
    std::string what;
    StoreAnswer answer;
    bool accepted;  // else told "not connected"
  } cases[] = {
      {"taken", StoreAnswer{.status = 202, .body = ""}, true},
      {"too large", codeAnswer(413, "crash_report_too_large"), true},
      {"invalid envelope", codeAnswer(400, "invalid_envelope"), true},
      {"400 bare", StoreAnswer{.status = 400, .body = "Bad Request"}, true},
      {"404 bare", StoreAnswer{.status = 404, .body = "<html>Not Found</html>"}, false},
      {"503 bare", StoreAnswer{.status = 503, .body = ""}, false},
      {"forward failed", codeAnswer(502, "crash_report_forward_failed"), false},
      {"route not found", codeAnswer(404, "route_not_found"), false},
      {"unreachable", StoreAnswer{.unreachable = true}, false},
  };
  for (const Case& c : cases) {
    server.answers = {c.answer};
    std::size_t before = server.uploads.size();
    Heard heard = post();
    // Exactly one upload for each envelope: the relay does not retry by itself, it leaves that to
    // the client.
    EXPECT_EQ(server.uploads.size(), before + 1) << c.what;
    EXPECT_EQ(heard.acceptedLocally(), c.accepted) << c.what;
    // Together with the line above this demands exactly one of the two outcomes.
    EXPECT_EQ(heard.toldNotConnected(), !c.accepted) << c.what;
    EXPECT_FALSE(heard.cancelled) << c.what;
  }
}

// The first envelope is sent and refused with device_removed, which counts as done. That answer
// also ends the pairing, so the second finds no key, is told to wait and makes no upload: the
// count stays at 1.
TEST_F(CrashRelay, AKeyTheServerRemovedDropsTheEnvelopeAndForgetsThePairing) {
  pair();
  server.answers = {codeAnswer(403, "device_removed")};
  EXPECT_TRUE(post().acceptedLocally());
  EXPECT_EQ(agent->status(), AgentStatus::removed(""));
  EXPECT_TRUE(post().toldNotConnected());
  EXPECT_EQ(server.uploads.size(), 1u);
}

// Crash uploads alone move the connection status both ways: the failed one sets unreachable, and
// the next one that gets through sets connected again.
TEST_F(CrashRelay, AnUnreachableServerMakesTheAgentUnreachable) {
  pair();
  ASSERT_EQ(agent->status(), AgentStatus::paired("Corner Shop", AgentStatus::Connection::connected));
  server.answers = {StoreAnswer{.unreachable = true}, StoreAnswer{.status = 200, .body = "{}"}};
  EXPECT_TRUE(post().toldNotConnected());
  EXPECT_EQ(agent->status(), AgentStatus::paired("Corner Shop", AgentStatus::Connection::unreachable));
  EXPECT_TRUE(post().acceptedLocally());
  EXPECT_EQ(agent->status(), AgentStatus::paired("Corner Shop", AgentStatus::Connection::connected));
}

// Envelopes come from the crash client's threads; the agent must only ever be used on its own.
TEST_F(CrashRelay, DeliversOnTheAgentsThreadWhoeverCalls) {
  pair();
  const auto mainThread = std::this_thread::get_id();
  // Pairing may already have made requests, so only the entries after this count belong to the two
  // uploads below.
  const auto before = threads.threads().size();
  EXPECT_EQ(test::runOnAnotherThread(io, CrashReports::deliver("direct", std::nullopt, agent, api, clock.wallNow())),
            CrashReportDelivery::done);
  // The lambda is a coroutine that captures nothing. Its arguments are taken by value and live in
  // the coroutine frame, so they outlast the temporary lambda, which is gone before the task runs
  // on the other thread.
  Heard heard = test::runOnAnotherThread(io, [](Transport relay, HTTPRequest request) -> Task<Heard> {
    Heard h;
    co_await test::postThrough(std::move(relay), std::move(request), h);
    co_return h;
  }(relay(), test::envelopeRequest("through the relay")));
  EXPECT_TRUE(heard.acceptedLocally());

  ASSERT_EQ(server.uploads.size(), 2u);
  EXPECT_EQ(server.uploads[0].request.body, "direct");
  EXPECT_EQ(server.uploads[1].request.body, "through the relay");
  auto used = threads.threads();
  // Exactly two new entries, one for each upload, so the loop below cannot pass by checking
  // nothing.
  ASSERT_EQ(used.size(), before + 2);
  for (auto i = before; i < used.size(); ++i) EXPECT_EQ(used[i], mainThread) << "upload " << i - before;
}

// Covers both ways of having no key: an agent that was not paired, and one whose stored record
// says the device was removed. Neither may reach the server.
TEST_F(CrashRelay, WithoutAPairingEveryEnvelopeWaits) {
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(post().toldNotConnected());
  store->record = PairingRecord::removed("This computer was removed.");
  test::startAndLoad(io, clock, *agent);
  EXPECT_TRUE(post().toldNotConnected());
  EXPECT_TRUE(server.uploads.empty());
}

TEST_F(CrashRelay, ARateLimitHoldsEveryEnvelopeForTheServersDelay) {
  pair();
  StoreAnswer limited = codeAnswer(429, "crash_report_rate_limited");
  limited.headers = {{"Retry-After", "120"}};
  server.answers = {limited};
  EXPECT_TRUE(post().toldNotConnected());
  ASSERT_EQ(server.uploads.size(), 1u);
  // The answer has no delay, so the time of the upload is also the moment the limit was heard.
  const Date limitedAt = server.uploads[0].at;
  EXPECT_EQ(CrashReports::holdUntil(), limitedAt + 120s);

  // The steps bring the clock to 1, 60 and 119 seconds, and the 999 ms after them to 119.999,
  // still inside the hold.
  for (auto step : {1s, 59s, 59s}) {
    clock.advance(step);
    EXPECT_TRUE(post().toldNotConnected());
  }
  clock.advance(999ms);
  EXPECT_TRUE(post().toldNotConnected());
  EXPECT_EQ(server.uploads.size(), 1u) << "no request reaches the server during the hold";

  // The step is worked out from the clock and not fixed at 1 ms, so it lands on the end exactly.
  // The end itself no longer belongs to the hold.
  clock.advance(limitedAt + 120s - clock.wallNow());  // exactly at the end of the hold
  EXPECT_TRUE(post().acceptedLocally());
  EXPECT_EQ(server.uploads.size(), 2u);
}

TEST_F(CrashRelay, ARateLimitWithoutADelayHoldsForAMinute) {
  pair();
  server.answers = {StoreAnswer{.status = 429, .body = ""}};  // 429 without a code or retry-after
  EXPECT_TRUE(post().toldNotConnected());
  const Date limitedAt = server.uploads.at(0).at;
  // With no delay from the server the hold lasts the default 60 seconds: still closed at 59, open
  // at 60.
  EXPECT_EQ(CrashReports::holdUntil(), limitedAt + 60s);
  clock.advance(59s);
  EXPECT_TRUE(post().toldNotConnected());
  clock.advance(1s);
  EXPECT_TRUE(post().acceptedLocally());
  EXPECT_EQ(server.uploads.size(), 2u);
}

// The answer with 300 seconds comes after 1 second, the one with 5 seconds after 2. The later
// answer must not replace the later end.
TEST_F(CrashRelay, ALaterShorterRateLimitDoesNotShortenTheHold) {
  pair();
  StoreAnswer longer = codeAnswer(429, "crash_report_upstream_rate_limited");
  longer.headers = {{"retry-after", "300"}};
  longer.delay = 1s;
  StoreAnswer shorter = codeAnswer(429, "crash_report_rate_limited");
  shorter.headers = {{"retry-after", "5"}};
  shorter.delay = 2s;
  server.answers = {longer, shorter};

  // Two envelopes in flight at once, both sent before either answer came.
  Heard a, b;
  bool aDone = false, bDone = false;
  // Both tasks are started before io runs again, so the second envelope is on its way before the
  // first answer can set a hold that would stop it.
  spawnTask(io.get_executor(), test::postThrough(relay(), test::envelopeRequest("a"), a), [&](auto) { aDone = true; });
  spawnTask(io.get_executor(), test::postThrough(relay(), test::envelopeRequest("b"), b), [&](auto) { bDone = true; });
  ASSERT_TRUE(test::runUntil(io, clock, [&] { return aDone && bDone; }));
  EXPECT_TRUE(a.toldNotConnected());
  EXPECT_TRUE(b.toldNotConnected());
  EXPECT_EQ(CrashReports::holdUntil(), server.uploads.at(0).at + 300s);

  // After 60 seconds a hold of 5 would be long over, so an envelope that still waits shows that
  // the longer one is in force.
  clock.advance(60s);
  EXPECT_TRUE(post().toldNotConnected());
  EXPECT_EQ(server.uploads.size(), 2u);
}

TEST_F(CrashRelay, ACancelledRequestIsNeverAnswered) {
  pair();
  server.answers = {StoreAnswer{.delay = 10s}};
  Heard heard;
  bool ended = false;
  TaskHandle client = spawnTask(io.get_executor(), test::postThrough(relay(), test::envelopeRequest("x"), heard),
                                [&](auto) { ended = true; });
  // One second is enough for the upload to start but not for its answer, which takes 10, so the
  // cancel hits a request in flight.
  test::runFor(io, clock, 1s);
  ASSERT_EQ(server.uploads.size(), 1u);
  client.cancel();
  ASSERT_TRUE(test::runUntil(io, clock, [&] { return ended; }));
  // Runs well past the moment the answer was due, so a late one would show up in heard.
  test::runFor(io, clock, 30s);
  EXPECT_TRUE(heard.cancelled);
  EXPECT_FALSE(heard.answer);
  EXPECT_FALSE(heard.failure);
  EXPECT_EQ(server.cancelledUploads, 1) << "the upload itself is stopped";
  // A cancelled upload must not be taken for a rate limit: no hold is left, and the next envelope
  // goes straight through.
  EXPECT_LE(CrashReports::holdUntil(), clock.wallNow());
  EXPECT_TRUE(post().acceptedLocally());
}

// Even the store's own host is refused here. The relay's transport fails such a request instead of
// forwarding it, so the device key does not go out with it.
TEST_F(CrashRelay, RequestsToOtherHostsFailWithoutForwarding) {
  pair();
  Heard heard = post(test::envelopeRequest("x", std::nullopt, "store.test"));
  EXPECT_TRUE(heard.failure);
  EXPECT_FALSE(heard.answer);
  EXPECT_TRUE(server.uploads.empty());
}

TEST_F(CrashRelay, TheSessionIsMadeOnceAndTheLatestAgentIsUsed) {
  pair("dk_first");
  auto secondStore = std::make_shared<test::MemoryPairingStore>();
  secondStore->record = PairingRecord::paired(DeviceKey("dk_second"), "Other Shop", std::nullopt, std::nullopt);
  auto second = Agent::create(io.get_executor(), api, secondStore, std::chrono::hours(24),
                              [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); }, clock);
  // The second agent has to load its record first, or it would have no key to send.
  test::startAndLoad(io, clock, *second);

  const Transport& one = CrashReports::session(agent, api, clock.wall());
  const Transport& two = CrashReports::session(second, api, clock.wall());
  // Equal addresses show that the second call returned the same transport. Only the agent behind
  // it changed, as the key in the upload confirms.
  EXPECT_EQ(&one, &two);
  Heard heard;
  test::runTask(io, clock, test::postThrough(two, test::envelopeRequest("x"), heard));
  EXPECT_TRUE(heard.acceptedLocally());
  ASSERT_EQ(server.uploads.size(), 1u);
  EXPECT_EQ(server.uploads[0].request.header("authorization"), "Bearer dk_second");
  // The static delivery function is cleared before the second agent is released, so that no later
  // envelope is sent for it.
  CrashReportTunnel::install({});
  second.reset();
}

// --- The tunnel on its own ---

struct RecordingClient : CrashReportTunnel::Client {
  // One entry for each callback, in the order they came. Comparing the whole list therefore also
  // catches a wrong order, a repeated call or an extra one.
  std::vector<std::string> heard;
  void received(HTTPResponse r) override {
    // The entry holds the status, the content type or "-" without one, and the number of headers,
    // as in "response 200 application/json 1".
    heard.push_back("response " + std::to_string(r.status) + " " + r.header("Content-Type").value_or("-") + " " +
                    std::to_string(r.headers.size()));
  }
  void loaded(std::string data) override { heard.push_back("data " + data); }
  void finished() override { heard.push_back("finished"); }
  void failed(TransportError) override { heard.push_back("failed"); }
};

class Tunnel : public ::testing::Test {
 protected:
  asio::io_context io;
  test::VirtualClock clock;
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::vector<std::pair<std::string, std::optional<std::string>>> delivered;
  bool deliveryCancelled = false;

  // The installed function captures the fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { CrashReportTunnel::install({}); }

  // Installs a delivery that notes its arguments at once and gives the verdict after the delay. An
  // entry in delivered therefore means that forwarding started, not that it ended.
  void installAnswering(CrashReportDelivery verdict, MonotonicClock::Duration after = {}) {
    CrashReportTunnel::install([this, verdict, after](std::string envelope, std::optional<std::string> encoding) {
      delivered.emplace_back(envelope, encoding);
      return answerAfter(this, verdict, after);
    });
  }
  // A static coroutine gets everything as parameters, which live in its own frame. A coroutine
  // lambda would read its captures from the installed function, which install can replace while
  // the task is still waiting.
  static Task<CrashReportDelivery> answerAfter(Tunnel* self, CrashReportDelivery verdict, MonotonicClock::Duration after) {
    try {
      if (after.count() > 0) co_await self->clock.sleepFor(after);
    } catch (...) {
      // Notes that the wait was broken off and throws again, so the cancellation goes on to the
      // caller and no verdict is returned.
      self->deliveryCancelled = true;
      throw;
    }
    co_return verdict;
  }

  // Some tests drop the returned pointer at once and still expect an answer, so a started tunnel
  // has to stay alive without its caller until it has answered.
  std::shared_ptr<CrashReportTunnel> start(std::optional<std::string> encoding = std::nullopt) {
    auto tunnel = std::make_shared<CrashReportTunnel>(test::envelopeRequest("env", encoding), client);
    tunnel->startLoading(io.get_executor());
    return tunnel;
  }
};

TEST_F(Tunnel, AnswersDoneWithALocal200AndTryLaterWithAFailure) {
  installAnswering(CrashReportDelivery::done);
  start("deflate");
  test::runFor(io, clock, 1s);
  EXPECT_EQ(client->heard, (std::vector<std::string>{"response 200 application/json 1", "data {}", "finished"}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, "env");
  EXPECT_EQ(delivered[0].second, "deflate");

  // Only the client's record is cleared. delivered keeps its first entry, which is why the second
  // envelope is looked up at index 1.
  client->heard.clear();
  installAnswering(CrashReportDelivery::tryLater);
  start();
  test::runFor(io, clock, 1s);
  EXPECT_EQ(client->heard, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(delivered.at(1).second, std::nullopt);
}

// With nothing installed the request fails at once instead of hanging, and the client can keep the
// envelope for later.
TEST_F(Tunnel, WithoutADeliveryFunctionEveryRequestWaits) {
  CrashReportTunnel::install({});
  start();
  test::runFor(io, clock, 1s);
  EXPECT_EQ(client->heard, (std::vector<std::string>{"failed"}));
}

TEST_F(Tunnel, StopLoadingCancelsTheForwardingAndAnswersNothing) {
  installAnswering(CrashReportDelivery::done, 5s);
  auto tunnel = start();
  test::runFor(io, clock, 1s);
  ASSERT_EQ(delivered.size(), 1u);
  tunnel->stopLoading();
  // The verdict was due after 5 seconds, so 30 more would reveal an answer sent in spite of the
  // stop.
  test::runFor(io, clock, 30s);
  EXPECT_TRUE(deliveryCancelled);
  EXPECT_TRUE(client->heard.empty());
}

TEST_F(Tunnel, StopLoadingAfterTheVerdictCameIsHarmless) {
  installAnswering(CrashReportDelivery::done);
  auto tunnel = start();
  test::runFor(io, clock, 1s);
  tunnel->stopLoading();
  test::runFor(io, clock, 1s);
  // The three entries are the response, its data and the end, all from before the stop. Stopping a
  // finished tunnel adds neither a failure nor a second answer.
  EXPECT_EQ(client->heard.size(), 3u);
}

}  // namespace
}  // namespace orvane
