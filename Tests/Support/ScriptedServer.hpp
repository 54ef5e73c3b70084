/*
 * Turns each request into a route string, records it, picks an answer and delivers it after its
 * delay on the virtual clock. Tests set up answers beforehand, hand transport() to the agent's API
 * and read the recorded requests afterwards. The maps and the list have no lock, so requests and
 * test code must share a thread.
 */
#pragma once
// A store server in memory: answers requests by "METHOD path" (the path below the API prefix)
// with queued answers first, then a standing one, on virtual time. Records every request.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "PrintAgentCore/API/HTTP.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/PairingStore.hpp"
#include "Support/MemoryPairingStore.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane::test {

struct ScriptedAnswer {
  int status = 200;
  std::string body = R"({"ok":true})";
  bool unreachable = false;  // the transfer fails instead
  MonotonicClock::Duration delay{};
};

// The code and message are inserted unescaped, so they must not contain quotes or backslashes.
inline ScriptedAnswer errorAnswer(int status, const std::string& code, std::optional<std::string> message = std::nullopt) {
  std::string body = R"({"ok":false,"error":")" + code + "\"";
  if (message) body += R"(,"message":")" + *message + "\"";
  return ScriptedAnswer{status, body + "}"};
}

class ScriptedServer {
 public:
  struct Request {
    std::string route;
    std::string body;
    double time;  // virtual seconds since the clock was made
    HTTPRequest http;
    std::optional<std::string> header(std::string_view name) const { return http.header(name); }
  };

  explicit ScriptedServer(VirtualClock& clock) : clock_(clock) {}

  std::vector<Request> requests;
  std::map<std::string, std::deque<ScriptedAnswer>> queued;
  std::map<std::string, ScriptedAnswer> standing;

  // A second call for the same route replaces the standing answer, while answerOnce() lines up
  // behind earlier ones.
  void answer(const std::string& route, ScriptedAnswer a) { standing[route] = std::move(a); }
  void answerOnce(const std::string& route, ScriptedAnswer a) { queued[route].push_back(std::move(a)); }

  std::vector<Request> to(const std::string& route) const {
    std::vector<Request> out;
    for (auto& r : requests)
      if (r.route == route) out.push_back(r);
    return out;
  }
  std::vector<double> timesOf(const std::string& route) const {
    std::vector<double> out;
    for (auto& r : to(route)) out.push_back(r.time);
    return out;
  }
  static std::string routeOf(const HTTPRequest& r) {
    auto pos = r.url.find("/api/print-agent/");
    return r.method + " " + (pos == std::string::npos ? r.url : r.url.substr(pos + 17));
  }

  // The transport refers to this server, which must outlive it.
  Transport transport() {
    return [this](HTTPRequest req) -> Task<HTTPAnswer> {
      std::string route = routeOf(req);
      // Recorded before the delay, so `time` is the arrival, and requests that fail or are
      // cancelled count too.
      requests.push_back({route, req.body.value_or(""), clock_.elapsed(), req});
      ScriptedAnswer a;
      if (auto it = queued.find(route); it != queued.end() && !it->second.empty()) {
        // The answer is copied out before the wait, so a test may rescript the route while this
        // request is pending.
        a = it->second.front();
        it->second.pop_front();
      } else if (auto s = standing.find(route); s != standing.end()) {
        a = s->second;
      } else {
        // A route nobody scripted gets a 404 and still shows up in `requests`.
        a = errorAnswer(404, "route_not_found");
      }
      if (a.delay.count() > 0) co_await clock_.sleepFor(a.delay);
      // Comes after the delay, so a failure can be made slow, like a connection that times out.
      if (a.unreachable) throw TransportError(TransportError::Kind::failed, "no route to host");
      co_return HTTPAnswer{a.body, HTTPResponse{a.status, {}}};
    };
  }

 private:
  VirtualClock& clock_;
};

// Starts `agent` and runs `io` until its pairing record is loaded (the load runs off the executor).
inline void startAndLoad(asio::io_context& io, VirtualClock& clock, Agent& agent) {
  agent.start();
  // Waits for the load alone; the first heartbeat may still be under way on return.
  runUntil(io, clock, [&] { return !agent.isLoading(); });
}

}  // namespace orvane::test
