/*
 * Answers crash-report requests inside the process instead of sending them to the host they name.
 * session() installs a delivery and returns a transport; each request on it starts a tunnel, whose
 * forward() awaits that delivery, which sends the envelope through the agent's authorized API call
 * on the agent's executor. The verdict travels back through finish() to the Exchange, which wakes
 * the waiting caller with a made-up 200 or a transport error. The delivery and the rate-limit hold
 * are shared by the whole process. Without an installed delivery, a request fails as "try later".
 */
#include "PrintAgentCore/CrashReports/CrashReportTunnel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <cmath>

#include "Files/XDG.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Foundation/URL.hpp"

namespace orvane {
namespace {

// The two values shared across threads, each behind a lock of its own that is held for one read
// or one write only.
struct DeliveryBox {
  std::mutex lock;
  CrashReportTunnel::Delivery delivery;
};
DeliveryBox& deliveryBox() {
  static DeliveryBox box;
  return box;
}

struct Hold {
  std::mutex lock;
  // The minimum means no hold, since no time lies before it.
  Date until = Date::min();
};
Hold& hold() {
  static Hold h;
  return h;
}

// Two requests rate-limited at once must not shorten each other's hold.
void extendHold(Date end) {
  std::lock_guard guard(hold().lock);
  // Holds ending at 12:05 and 12:01 leave 12:05, whichever comes first.
  if (end > hold().until) hold().until = end;
}

// The requester's side of one intercepted request: collects the answer and wakes the waiting
// transport call on its own executor.
class Exchange final : public CrashReportTunnel::Client, public std::enable_shared_from_this<Exchange> {
 public:
  // With an expiry at the maximum, the wait ends only through end() or the caller's cancellation.
  explicit Exchange(asio::any_io_executor executor) : wake_(executor, asio::steady_timer::time_point::max()) {}

  void received(HTTPResponse response) override {
    std::lock_guard guard(lock_);
    answer_.emplace();
    answer_->response = std::move(response);
  }
  void loaded(std::string data) override {
    std::lock_guard guard(lock_);
    // Data that comes before received() is dropped, as there is no answer to add it to.
    if (answer_) answer_->body += data;
  }
  void finished() override { end(); }
  void failed(TransportError error) override {
    {
      std::lock_guard guard(lock_);
      failure_.emplace(std::move(error));
    }
    end();
  }

  // Call once: the answer is moved out. Moving the timer and cancelling the caller can both abort
  // the wait with the same error, so `ended_` decides which it was, not the exception.
  Task<HTTPAnswer> wait(std::shared_ptr<CrashReportTunnel> tunnel) {
    try {
      co_await wake_.async_wait(asio::use_awaitable);
    } catch (...) {
      // Woken by the answer, or the caller was cancelled.
    }
    std::lock_guard guard(lock_);
    if (!ended_) {
      // Holding `lock_` here cannot deadlock: stopLoading() makes no call to the client.
      tunnel->stopLoading();
      throw Cancelled();
    }
    if (failure_) throw *failure_;
    if (!answer_) throw TransportError(TransportError::Kind::notHTTP, "The crash-report relay gave no response.");
    co_return std::move(*answer_);
  }

 private:
  void end() {
    {
      std::lock_guard guard(lock_);
      // Set before the timer is moved, so that the woken wait() finds it. The change to the timer
      // is posted because a timer must not be touched from two threads at once.
      ended_ = true;
    }
    // An expired timer also ends a wait that has not begun yet.
    asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.expires_at(asio::steady_timer::time_point::min()); });
  }

  asio::steady_timer wake_;
  std::mutex lock_;
  bool ended_ = false;
  std::optional<HTTPAnswer> answer_;
  std::optional<TransportError> failure_;
};

Task<HTTPAnswer> relayRequest(HTTPRequest request) {
  // Refused before a tunnel exists, so a request to another host neither reaches the delivery nor
  // leaves the process.
  if (!CrashReportTunnel::canInit(request))
    throw TransportError(TransportError::Kind::failed, "This session reaches the crash-report relay only.");
  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(executor);
  auto tunnel = std::make_shared<CrashReportTunnel>(CrashReportTunnel::canonicalRequest(std::move(request)), exchange);
  tunnel->startLoading(executor);
  co_return co_await exchange->wait(tunnel);
}

}  // namespace

// `tryLater` leaves the report with the client; `done` makes finish() answer 200, also for a
// report the server refused for good.
CrashReportDelivery crashReportDelivery(std::exception_ptr error) {
  if (failureAs<Agent::KeyError>(error)) return CrashReportDelivery::tryLater;
  if (auto* e = failureAs<ServerError>(error)) {
    if (e->is<ServerError::RateLimited>() || e->is<ServerError::Unreachable>()) return CrashReportDelivery::tryLater;
    if (const auto* other = e->as<ServerError::Other>()) {
      // A code outweighs the status: a 500 with some other code is done, while a 500 without a
      // code is tried later.
      if (other->code)
        return *other->code == "crash_report_forward_failed" || *other->code == "route_not_found"
                   ? CrashReportDelivery::tryLater
                   : CrashReportDelivery::done;
      return other->status >= 500 || other->status == 404 ? CrashReportDelivery::tryLater : CrashReportDelivery::done;
    }
  }
  return CrashReportDelivery::done;
}

namespace CrashReports {

const std::string& placeholderHost() {
  // Empty when the DSN yields no host; canInit() then refuses every request.
  static const std::string host = url::host(dsn).value_or("");
  return host;
}

// Each call replaces the delivery for the whole process, so transports handed out earlier also use
// the newest agent.
const Transport& session(std::shared_ptr<Agent> agent, PrintAgentAPI api, WallClock now) {
  // The relay lives as long as the process; it must not keep an agent (and the timers it holds on
  // its owner's executor) alive past that owner. Without an agent the report waits in the queue.
  CrashReportTunnel::install([weak = std::weak_ptr<Agent>(agent), api = std::move(api), now = std::move(now)](
                                 std::string envelope, std::optional<std::string> encoding) -> Task<CrashReportDelivery> {
    if (auto agent = weak.lock()) return deliver(std::move(envelope), std::move(encoding), std::move(agent), api, now());
    return []() -> Task<CrashReportDelivery> { co_return CrashReportDelivery::tryLater; }();
  });
  static const Transport relay = [](HTTPRequest request) { return relayRequest(std::move(request)); };
  return relay;
}

namespace {

Task<CrashReportDelivery> deliverHere(std::string envelope, std::optional<std::string> encoding,
                                      std::shared_ptr<Agent> agent, PrintAgentAPI api, Date now) {
  // Checked before the agent is asked for anything: during a hold no report goes out.
  if (now < holdUntil()) co_return CrashReportDelivery::tryLater;
  // The captured references stay valid because this coroutine's frame lives until the awaited call
  // ends. A failure comes back as a value instead of being thrown.
  auto [failure] = co_await asTuple(agent->authorized<void>([&api, &envelope, &encoding](DeviceKey key) {
    return api.sendCrashReport(envelope, encoding, std::move(key));
  }));
  if (!failure) co_return CrashReportDelivery::done;
  // Only a rate limit holds the relay; the verdict below covers every failure.
  if (auto* e = failureAs<ServerError>(failure))
    if (const auto* limited = e->as<ServerError::RateLimited>()) extendHold(holdEnd(now, limited->retryAfter));
  co_return crashReportDelivery(failure);
}

}  // namespace

Task<CrashReportDelivery> deliver(std::string envelope, std::optional<std::string> encoding,
                                  std::shared_ptr<Agent> agent, PrintAgentAPI api, Date now) {
  // The agent lives on its own executor: deliver there, whichever thread the envelope came from.
  auto executor = agent->executor();
  // `executor` was fetched beforehand because `agent` is moved within this same call, whose
  // arguments have no fixed order.
  co_return co_await onExecutor(executor, deliverHere(std::move(envelope), std::move(encoding), std::move(agent),
                                                      std::move(api), now));
}

Date holdUntil() {
  std::lock_guard guard(hold().lock);
  return hold().until;
}

Date holdEnd(Date now, std::optional<double> retryAfter) {
  // A missing or NaN delay counts as 60 seconds; zero or less gives `now`, which holds nothing.
  double seconds = retryAfter && !std::isnan(*retryAfter) ? *retryAfter : 60;
  if (seconds <= 0) return now;
  if (now >= Date::max()) return Date::max();
  double room = std::chrono::duration<double>(Date::max() - now).count();
  // Caught before the cast, which would overflow for a huge or infinite delay. The spare second
  // absorbs rounding in the double.
  if (seconds >= room - 1) return Date::max();
  return now + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

std::string withoutAccountName(std::string_view path) {
  const auto home = files::home();
  return withoutAccountName(path, home ? std::optional<std::string_view>(home->native()) : std::nullopt);
}

std::string withoutAccountName(std::string_view path, std::optional<std::string_view> home) {
  for (std::string_view accounts : {std::string_view("/Users/"), std::string_view("/home/")}) {
    if (!path.starts_with(accounts)) continue;
    // "/home/user1/a.log" becomes "/home/~/a.log", and "/home/user1" becomes "/home/~".
    std::size_t end = path.find('/', accounts.size());
    if (end == std::string_view::npos) end = path.size();
    if (end == accounts.size()) return std::string(path);  // no account name
    return std::string(accounts) + "~" + std::string(path.substr(end));
  }
  // A home folder elsewhere still names the account; "/" or a relative one names nothing.
  if (home) {
    while (home->size() > 1 && home->ends_with('/')) home->remove_suffix(1);
    // The match must end at a slash or the path's end: with home "/srv/u1", "/srv/u1/a" becomes
    // "~/a" but "/srv/u10/a" stays.
    if (home->size() > 1 && home->starts_with('/') && path.starts_with(*home) &&
        (path.size() == home->size() || path[home->size()] == '/'))
      return "~" + std::string(path.substr(home->size()));
  }
  return std::string(path);
}

}  // namespace CrashReports

void CrashReportTunnel::install(Delivery delivery) {
  std::lock_guard guard(deliveryBox().lock);
  deliveryBox().delivery = std::move(delivery);
}

bool CrashReportTunnel::canInit(const HTTPRequest& request) {
  auto host = url::host(request.url);
  return host && !CrashReports::placeholderHost().empty() && textEqual(*host, CrashReports::placeholderHost());
}

CrashReportTunnel::CrashReportTunnel(HTTPRequest request, std::shared_ptr<Client> client)
    : request_(std::move(request)), client_(std::move(client)) {}

void CrashReportTunnel::startLoading(asio::any_io_executor executor) {
  std::string envelope = body(request_);
  std::optional<std::string> encoding = request_.header("Content-Encoding");
  Delivery delivery;
  {
    std::lock_guard guard(deliveryBox().lock);
    // Copied so that the lock is not held during the delivery; a later install() does not affect
    // this request.
    delivery = deliveryBox().delivery;
  }
  // Held across the spawn, so a stopLoading() on another thread finds both the task and its
  // executor.
  std::lock_guard guard(sendingLock_);
  executor_ = executor;
  sending_ = spawnTask(executor, forward(shared_from_this(), std::move(delivery), std::move(envelope), std::move(encoding)),
                       [](std::exception_ptr) {});
}

void CrashReportTunnel::stopLoading() {
  // Set first: a delivery that completes before the cancellation arrives then reports nothing.
  stopped_ = true;
  std::lock_guard guard(sendingLock_);
  if (!sending_ || !executor_) return;
  // The task's cancellation belongs to its executor.
  asio::post(*executor_, [handle = *sending_] { handle.cancel(); });
}

// `self` keeps the tunnel alive while the delivery is awaited.
Task<void> CrashReportTunnel::forward(std::shared_ptr<CrashReportTunnel> self, Delivery delivery, std::string body,
                                      std::optional<std::string> encoding) {
  CrashReportDelivery verdict = CrashReportDelivery::tryLater;
  if (delivery) {
    try {
      verdict = co_await delivery(std::move(body), std::move(encoding));
    } catch (...) {
      // A delivery that fails keeps the envelope with the client.
      verdict = CrashReportDelivery::tryLater;
    }
  }
  if (ORVANE_TASK_CANCELLED()) co_return;
  self->finish(verdict);
}

void CrashReportTunnel::finish(CrashReportDelivery delivery) {
  if (request_.url.empty() || stopped_) return;
  if (delivery == CrashReportDelivery::tryLater) {
    client_->failed(TransportError(TransportError::Kind::failed, "Not connected to the internet."));
    return;
  }
  // The order matters: Exchange needs the response before the data, and finished() wakes the
  // caller.
  client_->received(HTTPResponse{200, {{"Content-Type", "application/json"}}});
  client_->loaded("{}");
  client_->finished();
}

std::string CrashReportTunnel::body(const HTTPRequest& request) { return request.body.value_or(std::string()); }

}  // namespace orvane
