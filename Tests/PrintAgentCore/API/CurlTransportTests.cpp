/*
 * Drives the transport made by curlTransport() against real servers on the loopback address and
 * checks what goes over the wire, what comes back and how failures are classed. Single calls go
 * through test::call, which hands back either an answer or the exception that ended the call.
 * Tests of concurrency, cancelling and timing spawn tasks on an io_context that the test's own
 * thread runs, while transfers proceed on the transport's worker and handlers on server threads.
 * Those handlers share counters, port sets and holds with the test, so such state is locked or
 * atomic and is declared before the server that uses it.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualTime.hpp"
#include "TransportRig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::makeRequest;

// The plain test servers speak http, which default options refuse, as the first case of
// RefusesRequestsItMustNotSend shows. TLS tests don't use this.
CurlTransportOptions local() {
  CurlTransportOptions o;
  o.allowHTTP = true;
  return o;
}

// Needs a call that failed: callers assert `error` first. An exception of another type is
// rethrown, so the test ends with that exception reported instead of a misleading kind.
TransportError::Kind failureKind(const test::CallResult& r) {
  if (auto* e = failureAs<TransportError>(r.error)) return e->kind;
  std::rethrow_exception(r.error);
}

bool isCancelled(const test::CallResult& r) { return failureAs<Cancelled>(r.error) != nullptr; }

// Each round appends the values 0 to 255 once, so the result is repeat * 256 bytes long and
// includes NUL, CR and LF, which a text-minded path would cut or alter.
std::string allBytes(std::size_t repeat) {
  std::string s;
  for (std::size_t i = 0; i < repeat; ++i)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// Text for assertion messages. Unlike failureKind it accepts a null pointer, since a message may
// be built for a call that didn't fail.
std::string describe(std::exception_ptr e) {
  if (!e) return "no failure";
  if (auto* x = failureAs<std::exception>(e)) return x->what();
  std::rethrow_exception(e);
}

struct Captured {
  std::string requestLine;
  Headers headers;
  std::string body;
};

// Splits a raw request at the first blank line. For "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" headEnd
// is 24, the head is those 24 characters and the body starts at 28. Header order and duplicates
// are kept, so callers can compare exact sequences.
Captured parseCaptured(const std::string& raw) {
  Captured c;
  auto headEnd = raw.find("\r\n\r\n");
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // getline stops at '\n' and leaves the '\r', which is cut here. It is there whenever at least
  // one header line follows, and the Host field sees to that.
  c.requestLine = line.substr(0, line.size() - 1);
  while (std::getline(head, line)) {
    // The last header line has no '\r', because the head was cut just before the blank line's
    // CRLF; hence the check instead of a fixed cut.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // Just the one customary space after the colon goes. Further padding stays in the value and
    // would show up as a difference.
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    c.headers.emplace_back(line.substr(0, colon), value);
  }
  c.body = raw.substr(headEnd + 4);
  return c;
}

// The API client builds exact header sets; libcurl must neither drop nor add to them.
TEST(CurlTransport, SendsTheHeaderFieldsExactlyAsBuilt) {
  const Headers plain = {{"x-print-agent-version", "1.4.2"}, {"accept", "application/json"}};
  const Headers keyed = {{"x-print-agent-version", "1.4.2"},
                         {"accept", "application/json"},
                         {"authorization", "Bearer k-123"},
                         {"content-type", "application/json"}};
  const Headers keyedNoBody = {{"x-print-agent-version", "1.4.2"},
                               {"accept", "application/json"},
                               {"authorization", "Bearer k-123"}};
  // 13 characters before the filler, 4000 of filler and 2 after it: the Content-Length expected
  // for this body is 4015.
  const std::string bigBody = "{\"printers\":\"" + std::string(4000, 'x') + "\"}";  // past libcurl's Expect size
  // One request to send and compare. The last case has a body but no content-type, where libcurl
  // by default would add a form type of its own to a POST.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Headers headers;
    std::optional<std::string> body;
  } cases[] = {
      {"poll", "GET", "/api/print-agent/jobs?wait=25", plain, std::nullopt},
      {"heartbeat", "POST", "/api/print-agent/heartbeat", keyedNoBody, std::nullopt},
      {"claim", "POST", "/api/print-agent/jobs/j1/claim", keyed, std::string("{\"claimNonce\":\"n\"}")},
      {"printers", "PUT", "/api/print-agent/printers", keyed, bigBody},
      {"body without a type", "POST", "/api/print-agent/support-logs", keyedNoBody, bigBody},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that requests() holds what this case sent and nothing from
    // the one before.
    test::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    auto transport = curlTransport(local());
    auto result = call(transport, makeRequest(c.method, server.baseURL() + c.path, c.headers, c.body));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.answer->body, "ok");

    auto requests = server.requests();
    // Exactly one: a request sent twice would fail here even if both copies were right.
    ASSERT_EQ(requests.size(), 1u);
    auto got = parseCaptured(requests[0]);
    EXPECT_EQ(got.requestLine, c.method + " " + c.path + " HTTP/1.1");
    // Whatever is neither Host nor Content-Length lands here, so a User-Agent, an Expect or a
    // default Accept added by libcurl makes the comparison below fail. The order of the fields
    // counts too.
    Headers own;
    std::optional<std::string> host, length;
    for (auto& [name, value] : got.headers) {
      if (name == "Host")
        host = value;
      else if (name == "Content-Length")
        length = value;
      else
        own.emplace_back(name, value);
    }
    EXPECT_EQ(own, c.headers);
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
    if (c.body) {
      EXPECT_EQ(length, std::to_string(c.body->size()));
      EXPECT_EQ(got.body, *c.body);
    } else if (c.method == "POST") {
      // A POST without a body still has to announce a length of zero, while a GET announces none.
      // The only PUT in the table has a body and is checked above.
      EXPECT_EQ(length, "0");
    } else {
      EXPECT_FALSE(length);
    }
  }
}

TEST(CurlTransport, GivesTheResponseHeaderFieldsInOrder) {
  // X-Trace comes twice with another field in between: both values must survive, in their places,
  // neither merged nor overwritten.
  test::RawServer server(
      "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\nX-Trace: one\r\nretry-after: 90\r\n"
      "X-Trace: two\r\nConnection: close\r\n\r\nbusy");
  auto result = call(curlTransport(local()), makeRequest("GET", server.baseURL() + "/x"));
  ASSERT_FALSE(result.error);
  auto& response = result.answer->response;
  EXPECT_EQ(response.status, 429);
  Headers expected = {
      {"Content-Length", "4"}, {"X-Trace", "one"}, {"retry-after", "90"}, {"X-Trace", "two"}, {"Connection", "close"}};
  EXPECT_EQ(response.headers, expected);
  // The server wrote the name in lower case, so this finds it only if the lookup ignores case.
  EXPECT_EQ(response.header("Retry-After"), "90");
  EXPECT_EQ(result.answer->body, "busy");
}

// Statuses are the caller's to judge: none of them is a transport failure.
TEST(CurlTransport, GivesEveryStatusBack) {
  test::TestServer server;
  server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // A 304 has no body in HTTP, so none is set, and the check below expects an empty one for it.
    if (res.status != 304) res.set_content("status " + std::string(req.matches[1]), "text/plain");
  });
  server.start();
  auto transport = curlTransport(local());
  // The values sit at the edges of the classes: 299 and 300 on either side of success, 304 without
  // a body, and both client and server errors.
  for (int status : {200, 299, 300, 304, 400, 404, 426, 500, 503}) {
    SCOPED_TRACE(status);
    auto result = call(transport, makeRequest("GET", server.baseURL() + "/status/" + std::to_string(status)));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.answer->response.status, status);
    EXPECT_EQ(result.answer->body, status == 304 ? "" : "status " + std::to_string(status));
  }
}

// HTTP makes every 1xx answer an interim one: the status that comes back is the final one, and
// a server that ends with a 1xx has given no answer at all.
TEST(CurlTransport, InterimStatusesAreNotAnswers) {
  auto transport = curlTransport(local());
  {
    // Two heads in one stream. X-Interim belongs to the first, so the exact header comparison
    // below also proves that fields of an interim head don't leak into the final answer.
    test::RawServer server(
        "HTTP/1.1 199 Odd\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 204 No Content\r\nX-Final: 1\r\nConnection: close\r\n\r\n");
    auto result = call(transport, makeRequest("GET", server.baseURL() + "/x"));
    ASSERT_FALSE(result.error) << describe(result.error);
    EXPECT_EQ(result.answer->response.status, 204);
    EXPECT_EQ(result.answer->response.headers, (Headers{{"X-Final", "1"}, {"Connection", "close"}}));
  }
  {
    // The 199 carries a length and three bytes, which makes it look complete, but no final status
    // follows before the connection closes. The call has to fail rather than return 199 with
    // "abc".
    test::RawServer server("HTTP/1.1 199 Odd\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    auto result = call(transport, makeRequest("GET", server.baseURL() + "/x"));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(failureKind(result), TransportError::Kind::notHTTP);
  }
}

TEST(CurlTransport, CarriesRawBytesBothWays) {
  test::TestServer server;
  server.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  server.server().Get("/pdf", [](const httplib::Request&, httplib::Response& res) {
    // The explicit length is needed because of the NUL in the middle: built from the bare literal,
    // the string would end there.
    res.set_content(std::string("%PDF-1.7\n\0\xff\xfe\r\n%%EOF", 18), "application/pdf");
  });
  server.start();
  auto transport = curlTransport(local());

  // 2048 rounds of 256 bytes make 524288, enough to pass through the transport in many pieces each
  // way.
  const std::string payload = allBytes(2048);  // half a megabyte of every byte value
  auto echoed = call(transport, makeRequest("POST", server.baseURL() + "/echo",
                                            {{"content-type", "application/octet-stream"}}, payload));
  ASSERT_FALSE(echoed.error);
  // Compared as a bool, so that a mismatch doesn't print both half-megabyte strings.
  EXPECT_TRUE(echoed.answer->body == payload);

  auto pdf = call(transport, makeRequest("GET", server.baseURL() + "/pdf", {{"accept", "application/json"}}));
  ASSERT_FALSE(pdf.error);
  EXPECT_EQ(pdf.answer->body, std::string("%PDF-1.7\n\0\xff\xfe\r\n%%EOF", 18));
}

// Runs on the test's thread; transfers run on the transport's worker.
class HeldRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      // Blocks this server thread until the test releases the hold. That keeps the request open
      // with no bytes flowing, and lets the test count how many requests have arrived.
      hold_.wait();
      res.set_content("released", "text/plain");
    });
    server_.server().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("quick", "text/plain");
    });
    server_.start();
  }
  void TearDown() override {
    // Release comes before stop: a handler still blocked in wait() could otherwise keep the server
    // from finishing.
    hold_.release();
    server_.stop();
  }

  // Starts a call as a task of its own; `done` hears its end on the io thread.
  TaskHandle start(const Transport& transport, std::string path, test::CallResult& result, bool& done) {
    auto url = server_.baseURL() + path;
    // The coroutine lambda captures nothing and takes what it needs as parameters. Parameters are
    // kept in the coroutine's frame, whereas captures would live in the closure, a temporary that
    // is gone before the body resumes. `result` and `done` are references, so both have to outlive
    // the task.
    return spawnTask(io_.get_executor(),
                     [](Transport transport, std::string url, test::CallResult& result, std::thread::id home,
                        bool& resumedHome) -> Task<void> {
                       result.answer = co_await transport(makeRequest("GET", url, {}, std::nullopt, 30));
                       // Reached only by a call that succeeded. It tells whether the coroutine
                       // went on in the thread that called start() or in the transport's worker.
                       resumedHome = std::this_thread::get_id() == home;
                     }(transport, url, result, std::this_thread::get_id(), resumedHome_),
                     [&result, &done](std::exception_ptr e) {
                       // The error is stored before `done` is set, so a loop that waits for `done`
                       // finds the result complete. Both are written by the thread running the
                       // loop, hence no lock.
                       result.error = e;
                       done = true;
                     });
  }

  // Runs the loop until `count` held requests have reached the server (for at most 5 s).
  bool runUntilArrived(int count) {
    // The loop has to turn while waiting, since the task that sends the request runs on it. A wait
    // of 0 ms merely polls the hold, and each turn blocks for 5 ms at most.
    auto began = std::chrono::steady_clock::now();
    while (!hold_.waitForArrivals(count, 0ms) && std::chrono::steady_clock::now() - began < 5s) io_.run_one_for(5ms);
    return hold_.waitForArrivals(count, 0ms);
  }

  // Members are destroyed in reverse order, so server_, whose handler uses hold_, goes before
  // hold_ does.
  asio::io_context io_;
  test::Hold hold_;
  test::TestServer server_;
  bool resumedHome_ = false;
};

TEST_F(HeldRequests, CancellingTheTaskStopsTheTransferAtOnce) {
  auto transport = curlTransport(local());
  test::CallResult result;
  bool done = false;
  auto handle = start(transport, "/held", result, done);
  ASSERT_TRUE(runUntilArrived(1));
  // Taken just before cancel(), so `took` covers the way to the worker and back. The wait below
  // gives up after 10 s, which turns a lost cancellation into a failed assertion instead of a
  // hang.
  auto cancelledAt = std::chrono::steady_clock::now();
  handle.cancel();
  while (!done && std::chrono::steady_clock::now() - cancelledAt < 10s) io_.run_one_for(50ms);
  auto took = std::chrono::steady_clock::now() - cancelledAt;

  ASSERT_TRUE(done);
  EXPECT_TRUE(isCancelled(result)) << "a cancelled call must end as Cancelled, not as a transport failure";
  EXPECT_FALSE(handle.isRunning());
  // The server still holds the request: only the cancellation can have ended it, and well
  // before a once-a-second progress check would have noticed.
  EXPECT_LT(took, 900ms);
}

TEST_F(HeldRequests, ManyCallsRunAtOnceAndEachResumesOnItsOwnExecutor) {
  auto transport = curlTransport(local());
  // Three calls that stay held, one that is cancelled and one short one. With four requests held
  // over HTTP/1.1, the short one needs a fifth connection, so the test relies on a per-host limit
  // of at least five.
  test::CallResult held[3], quick, cancelled;
  bool heldDone[3] = {}, quickDone = false, cancelledDone = false;
  for (int i = 0; i < 3; ++i) start(transport, "/held", held[i], heldDone[i]);
  auto toCancel = start(transport, "/held", cancelled, cancelledDone);
  auto began = std::chrono::steady_clock::now();
  while (!hold_.waitForArrivals(4, 0ms) && std::chrono::steady_clock::now() - began < 5s) io_.run_one_for(10ms);
  ASSERT_TRUE(hold_.waitForArrivals(4, 0ms)) << "the four held calls were not under way together";

  // A short call gets through while the others wait.
  start(transport, "/quick", quick, quickDone);
  while (!quickDone && std::chrono::steady_clock::now() - began < 10s) io_.run_one_for(50ms);
  ASSERT_TRUE(quickDone);
  ASSERT_FALSE(quick.error);
  EXPECT_EQ(quick.answer->body, "quick");
  // The flag is shared by the fixture's calls, but so far only the quick one has got past its
  // co_await, so it speaks for that call.
  EXPECT_TRUE(resumedHome_);

  // Cancelling one leaves the others be.
  toCancel.cancel();
  while (!cancelledDone) io_.run_one_for(50ms);
  EXPECT_TRUE(isCancelled(cancelled));
  // The loop has turned until the cancelled call ended, so an end that spread to its neighbours
  // would have had its chance to show here.
  for (bool d : heldDone) EXPECT_FALSE(d);

  hold_.release();
  while (!(heldDone[0] && heldDone[1] && heldDone[2]) && std::chrono::steady_clock::now() - began < 10s)
    io_.run_one_for(50ms);
  for (auto& r : held) {
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.answer->body, "released");
  }
}

TEST_F(HeldRequests, AnAlreadyCancelledTaskSendsNothing) {
  auto transport = curlTransport(local());
  test::CallResult result;
  bool done = false;
  TaskHandle handle;
  // The task needs its own handle to cancel itself, but that handle exists only once spawnTask has
  // returned. It is therefore passed by reference and read when the loop runs the body.
  handle = spawnTask(
      io_.get_executor(),
      [](Transport transport, std::string url, test::CallResult& result, TaskHandle& self) -> Task<void> {
        // The task's own awaits must not give up first: the transport has to notice by itself.
        co_await asio::this_coro::throw_if_cancelled(false);
        self.cancel();
        result.answer = co_await transport(makeRequest("GET", url));
      }(transport, server_.baseURL() + "/held", result, handle),
      [&](std::exception_ptr e) {
        result.error = e;
        done = true;
      });
  // Returns as soon as the loop has no work left, so the 2 s are spent only if the call fails to
  // end.
  io_.run_for(2s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(isCancelled(result)) << describe(result.error);
  // Checked at the server's side as well: an error alone wouldn't prove that no request went out.
  // The 100 ms leave time for a late one to arrive.
  EXPECT_FALSE(hold_.waitForArrivals(1, 100ms));
}

// Tests in virtual time must see a transfer as real work, or the clock would jump past it.
TEST(CurlTransport, CountsAsRealWorkForVirtualTime) {
  test::TestServer server;
  server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(50ms);
    res.set_content("slow", "text/plain");
  });
  server.start();
  auto transport = curlTransport(local());
  asio::io_context io;
  test::VirtualClock clock;
  // Stays at -1 if the call never gets its answer, which can't be mistaken for the expected 0.
  double answeredAt = -1;
  spawnTask(io.get_executor(), [](Transport transport, std::string url, test::VirtualClock& clock, double& at) -> Task<void> {
    co_await transport(makeRequest("GET", url));
    at = clock.elapsed();
  }(transport, server.baseURL() + "/slow", clock, answeredAt));
  // The main task sleeps 60 virtual seconds while the answer takes 50 real milliseconds. If the
  // transfer weren't counted as work, the clock would jump to 60 first and the answer would be
  // stamped 60 instead of 0.
  test::runTask(io, clock, clock.sleepFor(60s));
  EXPECT_DOUBLE_EQ(answeredAt, 0.0);
}

// The timeout bounds a silence, not the transfer: every byte, headers included, restarts it.
// (Scaled down: a byte every 150 ms under 400 ms stands for a byte every 1.5 s under 4 s.)
TEST(CurlTransport, TheTimeoutIsASilenceThatEveryByteRestarts) {
  // Before the server: its handlers use these until it has stopped.
  std::atomic<bool> stopping{false};
  // Sleeps in slices of 5 ms and looks at `stopping` between them, so that handlers still waiting
  // out their 3 s leave quickly once the test is over.
  auto quiet = [&](std::chrono::milliseconds d) {
    for (auto end = std::chrono::steady_clock::now() + d; !stopping && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
  };
  test::TestServer server;
  server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    quiet(3s);
    res.set_content("late", "text/plain");
  });
  // Headers and one byte at once, then nothing.
  server.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    // The server calls the provider again until done() is called, so the state between calls lives
    // in the mutable lambda: the first call sends the byte, the second one goes silent.
    res.set_chunked_content_provider("text/plain", [&, sent = false](std::size_t, httplib::DataSink& sink) mutable {
      if (sent) {
        quiet(3s);
        sink.done();
        return true;
      }
      sent = true;
      return sink.write("x", 1);
    });
  });
  server.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&, count = 0](std::size_t, httplib::DataSink& sink) mutable {
      if (count == 10) {
        sink.done();
        return true;
      }
      quiet(150ms);
      ++count;
      return sink.write("x", 1);
    });
  });
  server.start();
  auto transport = curlTransport(local());

  // Ten bytes 150 ms apart take about 1.5 s, nearly four times the 0.4 s allowed. The call
  // succeeds only if the limit applies to each gap and not to the sum.
  auto trickle = call(transport, makeRequest("GET", server.baseURL() + "/trickle", {}, std::nullopt, 0.4));
  ASSERT_FALSE(trickle.error) << describe(trickle.error);
  EXPECT_EQ(trickle.answer->body, std::string(10, 'x'));

  // Real silence fails once the timeout has passed, not at the next check of a coarser clock.
  for (const char* path : {"/silent", "/stalls"}) {
    SCOPED_TRACE(path);
    auto began = std::chrono::steady_clock::now();
    auto silent = call(transport, makeRequest("GET", server.baseURL() + path, {}, std::nullopt, 0.25));
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(silent.error);
    EXPECT_EQ(failureKind(silent), TransportError::Kind::failed);
    // The lower bound catches a call that gives up early. The upper one lies below a second, so a
    // check made once a second would be too late, and far below the 3 s after which the server
    // would go on.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 800ms);
  }
  // Lets the handlers of the two abandoned calls out, so that the server's shutdown at the end of
  // the scope needn't wait for their silence to run out.
  stopping = true;
}

// Threads of this process, by kernel id.
std::set<std::string> threadIDs() {
  std::set<std::string> ids;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// Counts how often the thread has given up the processor to wait; a sleeper that wakes and sleeps
// again adds to it. Gives -1 when the thread or the line can't be found.
long voluntarySwitches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  // The prefix has to match at position 0, which leaves out the "nonvoluntary_ctxt_switches:"
  // line. It is 24 characters long, and stol skips the blank after it: a line ending in ":\t57"
  // gives 57.
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// An idle long poll must not cost the machine periodic wake-ups: the worker sleeps until data
// comes or the nearest silence deadline passes.
TEST_F(HeldRequests, AnIdleTransferLeavesTheWorkerAsleep) {
  // Taken before the transport exists, so that its worker is among the new threads. The fixture's
  // server is already running by now.
  auto before = threadIDs();
  auto transport = curlTransport(local());
  std::vector<std::string> added;
  for (auto& id : threadIDs()) {
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + id + "/comm"), name);
    // Both tests are needed: the name alone could match the worker of another transport, and
    // newness alone could match an unrelated thread.
    if (!before.count(id) && name == kCurlWorkerThreadName) added.push_back(id);
  }
  ASSERT_EQ(added.size(), 1u) << "the transport's worker thread was not found";
  const std::string worker = added.front();

  test::CallResult result;
  bool done = false;
  auto handle = start(transport, "/held", result, done);
  ASSERT_TRUE(runUntilArrived(1));
  // The request is out; libcurl's own one-off timers of a new connection (~200 ms) have passed.
  std::this_thread::sleep_for(500ms);

  long asleep = voluntarySwitches(worker);
  // Longer than a second, so a check made once a second would fall into the window at least once.
  std::this_thread::sleep_for(1300ms);
  long woken = voluntarySwitches(worker) - asleep;
  // Rules out the -1 of a failed reading. Two failed readings would differ by 0 and pass for a
  // worker that slept.
  ASSERT_GE(asleep, 0);
  EXPECT_EQ(woken, 0) << "the worker woke " << woken << " times while its only transfer waited";

  handle.cancel();
  while (!done) io_.run_one_for(50ms);
  EXPECT_TRUE(isCancelled(result));
}

// A broken or hostile server cannot make a call take in more than its cap.
TEST(CurlTransport, AnAnswerPastItsCapFailsAsTooLarge) {
  test::TestServer server;
  // The body goes out with its length announced, so an answer past the cap can be recognised from
  // the head alone.
  server.server().Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "application/json");
  });
  // No length announced: only counting the bytes can tell.
  server.server().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t total = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("application/json", [total, sent = std::size_t{0}](std::size_t,
                                                                                        httplib::DataSink& sink) mutable {
      if (sent >= total) {
        sink.done();
        return true;
      }
      // Pieces of 300: a total of 1001 goes out as 300, 300, 300 and 101, so the cap of 1000 is
      // crossed inside the last piece, while 1000 ends exactly on it.
      std::size_t n = std::min<std::size_t>(300, total - sent);
      sent += n;
      // The temporary string lives to the end of the full expression, so the pointer stays valid
      // throughout write().
      return sink.write(std::string(n, 'a').data(), n);
    });
  });
  // A head of that many kilobytes.
  server.server().Get(R"(/head/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // Distinct names keep the fields apart. 100 of them make a head of about 100 KB, which must
    // pass, and 400 make about 400 KB, which must not.
    for (int i = 0, n = std::stoi(req.matches[1]); i < n; ++i)
      res.set_header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
    res.set_content("{}", "application/json");
  });
  // 5000 bytes against a cap of 1000: an error status doesn't exempt an answer from the limit.
  server.server().Get("/error", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(5000, 'e'), "text/html");
  });
  server.start();
  auto transport = curlTransport(local());

  // A body past the cap and a head past its own are told apart: only the first says the
  // document is too large.
  using Kind = TransportError::Kind;
  // `bodyBytes` set means the call succeeds with that many bytes. The pairs 1000 and 1001 pin the
  // limit as inclusive, both with and without an announced length.
  struct Case {
    std::string path;
    std::optional<std::size_t> bodyBytes;  // nothing: fails as `failure`
    Kind failure = Kind::tooLarge;
  } cases[] = {
      {"/sized/1000", 1000},      {"/sized/1001", std::nullopt},   {"/chunked/1000", 1000},
      {"/chunked/1001", std::nullopt}, {"/chunked/50000", std::nullopt}, {"/head/100", 2},
      {"/head/400", std::nullopt, Kind::headTooLarge},
      {"/error", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto request = makeRequest("GET", server.baseURL() + c.path);
    // Limits the body only: /head/100 has a head a hundred times this size and still succeeds with
    // its 2 bytes.
    request.maxAnswerBytes = 1000;
    auto result = call(transport, request);
    if (c.bodyBytes) {
      ASSERT_FALSE(result.error) << describe(result.error);
      EXPECT_EQ(result.answer->body.size(), *c.bodyBytes);
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(failureKind(result), c.failure) << describe(result.error);
    }
  }
  // The caps the API sets suffice for this answer; nothing but the cap decides.
  auto roomy = call(transport, makeRequest("GET", server.baseURL() + "/sized/50000"));
  ASSERT_FALSE(roomy.error) << describe(roomy.error);
  EXPECT_EQ(roomy.answer->body.size(), 50000u);
}

// One transport keeps a few connections per host and reuses them, however many calls are under way.
TEST(CurlTransport, KeepsABoundedSetOfConnectionsPerHostAndReusesThem) {
  std::mutex lock;
  // The client's port identifies its connection, so the size of this set is the number of
  // connections that have carried a request.
  std::set<int> ports;
  int inFlight = 0, mostAtOnce = 0;
  test::TestServer server;  // after what its handler uses, so it stops first
  // High enough for the 25 calls made here, so the server doesn't close a connection for having
  // served its share and force a new one.
  server.server().set_keep_alive_max_count(1000);
  server.server().Get("/work", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard guard(lock);
      ports.insert(req.remote_port);
      mostAtOnce = std::max(mostAtOnce, ++inFlight);
    }
    // Slept without the lock, or the handlers would run one after another and `mostAtOnce` could
    // never exceed 1.
    std::this_thread::sleep_for(40ms);
    {
      std::lock_guard guard(lock);
      --inFlight;
    }
    res.set_content("done", "text/plain");
  });
  server.start();
  auto transport = curlTransport(local());

  asio::io_context io;
  const int calls = 20;
  int ended = 0, failed = 0;
  for (int i = 0; i < calls; ++i)
    spawnTask(io.get_executor(),
              [](Transport transport, std::string url) -> Task<void> {
                auto answer = co_await transport(makeRequest("GET", url));
                // Thrown inside the task, a wrong body reaches the completion handler as a failure
                // and is counted there.
                if (answer.body != "done") throw std::runtime_error("wrong answer");
              }(transport, server.baseURL() + "/work"),
              [&](std::exception_ptr e) {
                ++ended;
                if (e) ++failed;
              });
  auto began = std::chrono::steady_clock::now();
  while (ended < calls && std::chrono::steady_clock::now() - began < 20s) io.run_one_for(20ms);
  ASSERT_EQ(ended, calls);
  EXPECT_EQ(failed, 0);
  std::size_t opened;
  {
    // Held for this block only. The handler takes the same lock, so keeping it would block the
    // calls made further down.
    std::lock_guard guard(lock);
    opened = ports.size();
    EXPECT_LE(static_cast<std::size_t>(mostAtOnce), kMaxConnectionsPerHost);
    // Guards the limit check above, which a transport that ran its calls one by one would also
    // meet.
    EXPECT_GT(mostAtOnce, 1) << "the calls did not run side by side";
  }
  EXPECT_LE(opened, kMaxConnectionsPerHost);

  // Later calls go over the connections already open.
  for (int i = 0; i < 5; ++i) {
    auto again = call(transport, makeRequest("GET", server.baseURL() + "/work"));
    ASSERT_FALSE(again.error) << describe(again.error);
  }
  std::lock_guard guard(lock);
  // The set grows only when a port appears for the first time, so an equal size means the five
  // later calls opened nothing new.
  EXPECT_EQ(ports.size(), opened);
}

TEST(CurlTransport, FailsWithLibcurlsTextWhenNothingListens) {
  auto result = call(curlTransport(local()),
                     makeRequest("GET", "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x"));
  ASSERT_TRUE(result.error);
  auto* error = failureAs<TransportError>(result.error);
  ASSERT_TRUE(error) << describe(result.error);
  EXPECT_EQ(error->kind, TransportError::Kind::failed);
  // Leaves out the first letter, so the text matches whether it says "Connect" or "connect".
  EXPECT_NE(std::string(error->what()).find("onnect"), std::string::npos) << error->what();
}

TEST(CurlTransport, AnAnswerThatIsNotHTTPFails) {
  // The bytes come from a listening server, so connecting works and the failure can only come from
  // the reply, which has no HTTP status line. That is why the kind differs from the refused
  // connection above.
  test::RawServer server("SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\r\n");
  auto result = call(curlTransport(local()), makeRequest("GET", server.baseURL() + "/x"));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(failureKind(result), TransportError::Kind::notHTTP);
}

// Refused requests must fail before anything reaches the server.
TEST(CurlTransport, RefusesRequestsItMustNotSend) {
  // Answers 200 to whatever reaches it, so a request that slips through shows up twice: as a call
  // without an error and as an entry in requests().
  test::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Only the first case uses default options. The others allow http, so that the scheme isn't what
  // gets them refused. The two with line breaks would, if passed on as they are, put extra lines
  // into the request head.
  struct Case {
    const char* name;
    CurlTransportOptions options;
    HTTPRequest request;
  } cases[] = {
      {"plain http in the product", CurlTransportOptions{}, makeRequest("GET", server.baseURL() + "/x")},
      {"another scheme", local(), makeRequest("GET", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x")},
      {"not a URL", local(), makeRequest("GET", "not a url")},
      {"a line break in a value", local(),
       makeRequest("GET", server.baseURL() + "/x", {{"authorization", "Bearer k\r\nx-injected: 1"}})},
      {"a bad header name", local(), makeRequest("GET", server.baseURL() + "/x", {{"bad name", "v"}})},
      {"a bad method", local(), makeRequest("GET /y HTTP/1.1\r\n", server.baseURL() + "/x")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(curlTransport(c.options), c.request);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(failureKind(result), TransportError::Kind::failed);
  }
  EXPECT_TRUE(server.requests().empty());
}

class TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& certs = test::Certificates::shared();
    server_ = std::make_unique<httplib::SSLServer>(certs.serverCertificate.c_str(), certs.serverKey.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // Binding before the thread starts means the port is known here and can be checked before
    // anything listens.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // stop() makes listen_after_bind() return, and the join then waits for that. A std::thread
    // destroyed while still joinable would end the process.
    server_->stop();
    thread_.join();
  }
  // The host is the caller's choice: the server is reachable under both names used below, so the
  // name in the URL decides whether the certificate fits.
  std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_) + "/hello"; }

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TLS, TrustsOnlyAVerifiedCertificateForTheRightHost) {
  CurlTransportOptions trusting;
  trusting.caFile = test::Certificates::shared().caFile.string();

  auto accepted = call(curlTransport(trusting), makeRequest("GET", url("localhost")));
  ASSERT_FALSE(accepted.error);
  EXPECT_EQ(accepted.answer->response.status, 200);
  EXPECT_EQ(accepted.answer->body, "hello");

  // Same server and URL as the accepted call, but without the test's CA file, so the authority is
  // the only difference.
  auto unknownAuthority = call(curlTransport(), makeRequest("GET", url("localhost")));
  ASSERT_TRUE(unknownAuthority.error);
  EXPECT_EQ(failureKind(unknownAuthority), TransportError::Kind::failed);

  // The certificate names "localhost" only.
  auto wrongHost = call(curlTransport(trusting), makeRequest("GET", url("127.0.0.1")));
  // This transport trusts the authority, which leaves the host name as the reason for the failure.
  ASSERT_TRUE(wrongHost.error);
  EXPECT_EQ(failureKind(wrongHost), TransportError::Kind::failed);
}

// Parsing the authorities costs a whole bundle's worth of CPU: a transport reads its CA file
// for its first TLS connection and keeps the store for every new one after it.
TEST(CurlTransport, NewTLSConnectionsReadTheAuthoritiesOnce) {
  test::TemporaryFolder folder;
  const auto authorities = folder.path() / "authorities.pem";
  // A private copy, because the shared file may be opened by others in this process and the watch
  // would count those opens too.
  std::filesystem::copy_file(test::Certificates::shared().caFile, authorities);
  // Non-blocking, so that the reading loop below ends when no event is left instead of waiting for
  // the next one.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, authorities.c_str(), IN_OPEN), 0);

  std::mutex lock;
  std::set<int> ports;
  test::TestServer server(test::TestServer::TLS::trusted);
  server.server().set_keep_alive_max_count(1);  // each call on a connection of its own
  server.server().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    ports.insert(req.remote_port);
    res.set_content("hello", "text/plain");
  });
  server.start();
  // Read after each call: inotify merges an event with an identical one still unread.
  auto opened = [watch] {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
      for (char* at = buffer; at < buffer + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
        if (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) ++opens;
    return opens;
  };
  CurlTransportOptions options;
  options.caFile = authorities.string();
  auto transport = curlTransport(options);
  std::vector<int> opens;
  // Reading the count after each call gives one number per connection: 1 for the first and 0 for
  // the three that follow.
  for (int i = 0; i < 4; ++i) {
    auto result = call(transport, makeRequest("GET", server.baseURL() + "/hello"));
    ASSERT_FALSE(result.error) << describe(result.error);
    opens.push_back(opened());
  }
  ::close(watch);
  {
    std::lock_guard guard(lock);
    // Without four separate connections the zeros below would prove nothing, as a reused
    // connection has no need of the authorities.
    EXPECT_EQ(ports.size(), 4u) << "the calls did not each open a connection";
  }
  EXPECT_EQ(opens, (std::vector<int>{1, 0, 0, 0})) << "the CA file was read again for a new connection";
}

// A connection kept open by the server carries the next call however long the transport was
// idle (scaled down: the heartbeat's 30 s stand for 400 ms here; libcurl keeps an idle
// connection for 118 s), beside a long poll that holds a connection of its own.
TEST(CurlTransport, CallsAfterAnIdlePauseReuseTheOpenConnection) {
  test::Hold poll;
  std::mutex lock;
  std::vector<int> ports;
  test::TestServer server(test::TestServer::TLS::trusted);
  // Far longer than the pauses below, so the server doesn't close the idle connection itself and a
  // new port can only come from the transport's side.
  server.server().set_keep_alive_timeout(60);
  server.server().Get("/poll", [&](const httplib::Request&, httplib::Response& res) {
    poll.wait();
    res.set_content("{}", "application/json");
  });
  server.server().Post("/beat", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    ports.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  });
  server.start();
  CurlTransportOptions options;
  options.caFile = test::Certificates::shared().caFile.string();
  auto transport = curlTransport(options);
  // call() returns only when the answer is there, so the poll needs a thread of its own. Its 30 s
  // limit outlasts the whole test.
  std::thread held([&] { call(transport, makeRequest("GET", server.baseURL() + "/poll", {}, std::nullopt, 30)); });
  // The poll must have its connection before the first beat, or a beat could open the one that the
  // poll then takes over.
  ASSERT_TRUE(poll.waitForArrivals(1, 5s));
  for (int i = 0; i < 3; ++i) {
    // No pause before the first beat, which may open a connection; the two after it have to find
    // that one still usable.
    if (i > 0) std::this_thread::sleep_for(400ms);
    auto beat = call(transport, makeRequest("POST", server.baseURL() + "/beat"));
    ASSERT_FALSE(beat.error) << describe(beat.error);
  }
  // Released before the join, since the poll's thread ends only with its answer.
  poll.release();
  held.join();
  std::lock_guard guard(lock);
  // Three entries first: a set made of a single recorded beat would also have the size 1.
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u) << "a call after a pause opened a new connection";
}

}  // namespace
}  // namespace orvane
