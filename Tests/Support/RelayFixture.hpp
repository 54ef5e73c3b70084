/*
 * Drives crash-report envelopes from a posting client through the relay and a paired agent to a
 * store in memory, all on one io_context and one virtual clock. A test queues answers in the
 * store, calls pair(), then post(), and compares what the client heard with the uploads the store
 * saw. ThreadLog wraps the store's transport, so the thread of each API call is noted too.
 */
#pragma once
// A paired agent on virtual time whose store server is a scripted transport that can answer
// with headers, and helpers that post envelopes through the relay's transport.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <variant>

#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CrashReports/CrashReportTunnel.hpp"
#include "Support/OtherThread.hpp"
#include "Support/ScriptedServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane::test {

// With a delay set, the answer or the failure comes only after that much virtual time.
struct StoreAnswer {
  int status = 200;
  std::string body = "{}";
  Headers headers;
  bool unreachable = false;
  MonotonicClock::Duration delay{};
};

inline StoreAnswer codeAnswer(int status, const std::string& code) {
  return StoreAnswer{.status = status, .body = R"({"ok":false,"error":")" + code + "\"}"};
}

// The store server of these tests: answers crash-report uploads from a queue (then 200 "{}"),
// and the heartbeat with success.
class CrashStore {
 public:
  struct Seen {
    HTTPRequest request;
    Date at;
  };
  explicit CrashStore(VirtualClock& clock) : clock_(clock) {}

  std::vector<Seen> uploads;
  std::deque<StoreAnswer> answers;
  int cancelledUploads = 0;

  Transport transport() {
    return [this](HTTPRequest request) -> Task<HTTPAnswer> {
      // These two routes return before anything is recorded, so `uploads` and the queued answers
      // are left to the remaining requests.
      if (request.url.ends_with("/heartbeat")) co_return HTTPAnswer{R"({"updateRequired":false})", {200, {}}};
      if (request.url.ends_with("/printers")) co_return HTTPAnswer{R"({"ok":true})", {200, {}}};
      // Recorded on arrival, before the delay: `at` is the time of sending, and an upload
      // cancelled later still has its entry.
      uploads.push_back({request, clock_.wallNow()});
      StoreAnswer a;
      if (!answers.empty()) {
        a = answers.front();
        answers.pop_front();
      }
      if (a.delay.count() > 0) {
        try {
          co_await clock_.sleepFor(a.delay);
        } catch (...) {
          // An exception out of the sleep means the upload was given up while in flight; it is
          // counted and passed on as Cancelled.
          ++cancelledUploads;
          throw Cancelled();
        }
      }
      if (a.unreachable) throw TransportError(TransportError::Kind::failed, "connection refused");
      co_return HTTPAnswer{a.body, HTTPResponse{a.status, a.headers}};
    };
  }

 private:
  VirtualClock& clock_;
};

// What the crash-reporting client hears from the relay's transport.
struct Heard {
  std::optional<HTTPAnswer> answer;
  std::optional<TransportError> failure;
  bool cancelled = false;

  // The content type sets this apart from the store's default answer, which has the same status
  // and body but no headers.
  bool acceptedLocally() const {
    return answer && answer->response.status == 200 && answer->body == "{}" &&
           answer->response.header("Content-Type") == "application/json";
  }
  bool toldNotConnected() const { return failure.has_value(); }
};

// `heard` is a reference and must outlive the task. Exceptions other than these two pass through
// to whoever runs it.
inline Task<void> postThrough(Transport transport, HTTPRequest request, Heard& heard) {
  try {
    heard.answer = co_await transport(std::move(request));
  } catch (const TransportError& e) {
    heard.failure = e;
  } catch (const Cancelled&) {
    heard.cancelled = true;
  }
}

inline HTTPRequest envelopeRequest(std::string body, std::optional<std::string> encoding = std::nullopt,
                                   std::string host = CrashReports::placeholderHost()) {
  HTTPRequest r;
  r.method = "POST";
  r.url = "https://" + host + "/api/1/envelope/";
  r.headers = {{"Content-Type", "application/x-sentry-envelope"}};
  if (encoding) r.headers.emplace_back("Content-Encoding", *encoding);
  r.body = std::move(body);
  return r;
}

// The hold is process-wide and only moves forward: every test starts its clocks after it.
inline Date afterAnyHold() {
  // With no later hold the clock starts at 1,800,003,600; a hold until 1,800,007,200 moves the
  // start to 1,800,010,800.
  Date start{std::chrono::seconds{1'800'000'000}};
  Date held = CrashReports::holdUntil();
  return (held > start ? held : start) + std::chrono::hours(1);
}

// Member order matters: the clock, server, store and API are built before the agent that uses
// them, and destroyed after it.
class RelayTest : public ::testing::Test {
 protected:
  asio::io_context io;
  VirtualClock clock{afterAnyHold()};
  CrashStore server{clock};
  std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
  ThreadLog threads;
  PrintAgentAPI api{"https://store.test", "2.0", threads.noting(server.transport())};
  std::shared_ptr<Agent> agent = makeAgent();

  std::shared_ptr<Agent> makeAgent() {
    return Agent::create(io.get_executor(), api, store, std::chrono::hours(24),
                         [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); }, clock);
  }

  void TearDown() override {
    CrashReportTunnel::install({});  // lets go of this test's agent
    agent.reset();
    // Lets work that is still queued run while the io_context, clock and server exist.
    runFor(io, clock, std::chrono::seconds(1));
  }

  void pair(const std::string& key = "dk_crash_1") {
    // The record has to be in place before start(), because the store thread then reads it without
    // a lock.
    store->record = PairingRecord::paired(DeviceKey(key), "Corner Shop", "corner.example", std::nullopt);
    agent->start();
    runFor(io, clock, std::chrono::seconds(1));  // the first heartbeat
  }

  const Transport& relay() { return CrashReports::session(agent, api, clock.wall()); }

  Heard post(HTTPRequest request) {
    Heard heard;
    runTask(io, clock, postThrough(relay(), std::move(request), heard));
    return heard;
  }
  Heard post(std::string body = "envelope", std::optional<std::string> encoding = std::nullopt) {
    return post(envelopeRequest(std::move(body), std::move(encoding)));
  }
};

}  // namespace orvane::test
