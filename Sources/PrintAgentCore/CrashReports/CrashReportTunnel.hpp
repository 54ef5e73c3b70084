#pragma once
// The crash-report relay. The crash-reporting client never reaches its reporting service: it is
// given a placeholder address and a transport of ours whose requests to the placeholder host are
// answered inside the process, after the envelope was forwarded with the device key to the
// store server. A server rate limit holds all forwarding for as long as the server asks.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "PrintAgentCore/API/HTTP.hpp"
#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace orvane {

class Agent;

// The relay's verdict on one envelope.
enum class CrashReportDelivery {
  done,      // the server took it, or it is dropped for good: the client gets a local 200 "{}"
  tryLater,  // it cannot go now: the client gets "not connected" and keeps it
};

// Classifies the failure of one forwarding attempt (Agent::KeyError, ServerError, anything else).
CrashReportDelivery crashReportDelivery(std::exception_ptr error);

namespace CrashReports {

// The placeholder reporting address for the crash-reporting client. Its host lies under the
// top-level domain reserved for names that never resolve.
inline constexpr std::string_view dsn = "https://anykey@crash-relay.orvane.invalid/1";

// The host of `dsn`, parsed from it once.
const std::string& placeholderHost();

// Installs the forwarding through `agent` and `api` (replacing any installed before) and gives
// the relay's transport: the same object on every call. Requests to the placeholder host are
// answered by CrashReportTunnel; every other request fails with TransportError. `now` is the wall
// clock each envelope is judged against.
const Transport& session(std::shared_ptr<Agent> agent, PrintAgentAPI api, WallClock now = systemNow);

// Forwards one envelope through the agent's gate. Runs on the agent's executor whoever awaits it
// (and resumes the caller on its own); never throws.
// Held (before holdUntil()) it answers tryLater without contacting the server.
Task<CrashReportDelivery> deliver(std::string envelope, std::optional<std::string> encoding,
                                  std::shared_ptr<Agent> agent, PrintAgentAPI api, Date now);

// No envelope is forwarded before this date; the distant past until a rate limit.
Date holdUntil();
// The end of the hold after a rate limit at `now` with the server's retry-after: 60 seconds
// without a usable value, no hold for a negative one, saturated instead of overflowing.
Date holdEnd(Date now, std::optional<double> retryAfter);

// A path with a leading "/Users/<account>" or "/home/<account>" turned into "/Users/~" or
// "/home/~", and one under the user's home folder elsewhere (/root, /var/lib/<account>) into
// "~" and the rest; any other path unchanged. `home` is $HOME unless given.
std::string withoutAccountName(std::string_view path);
std::string withoutAccountName(std::string_view path, std::optional<std::string_view> home);

}  // namespace CrashReports

// Answers one intercepted request inside the process. Made per request; startLoading() starts
// the forwarding task, stopLoading() cancels it, and a cancelled request is never answered.
class CrashReportTunnel : public std::enable_shared_from_this<CrashReportTunnel> {
 public:
  // What the requester hears: either received, loaded and finished in that order, or failed.
  struct Client {
    virtual ~Client() = default;
    virtual void received(HTTPResponse response) = 0;
    virtual void loaded(std::string data) = 0;
    virtual void finished() = 0;
    virtual void failed(TransportError error) = 0;
  };

  // Takes the envelope bytes and the optional content encoding; suspends; gives the verdict.
  using Delivery = std::function<Task<CrashReportDelivery>(std::string envelope, std::optional<std::string> encoding)>;

  // Replaces the delivery function of every tunnel from now on. Without one, every request is
  // answered tryLater.
  static void install(Delivery delivery);

  // True exactly when the request's URL has a host equal (case-sensitive) to the placeholder's.
  static bool canInit(const HTTPRequest& request);
  static HTTPRequest canonicalRequest(HTTPRequest request) { return request; }

  CrashReportTunnel(HTTPRequest request, std::shared_ptr<Client> client);

  // Starts forwarding on `executor` (the requester's own, never the agent's).
  void startLoading(asio::any_io_executor executor);
  void stopLoading();

  const HTTPRequest& request() const { return request_; }

 private:
  static Task<void> forward(std::shared_ptr<CrashReportTunnel> self, Delivery delivery, std::string body,
                            std::optional<std::string> encoding);
  void finish(CrashReportDelivery delivery);
  static std::string body(const HTTPRequest& request);

  HTTPRequest request_;
  std::shared_ptr<Client> client_;
  std::mutex sendingLock_;
  std::optional<TaskHandle> sending_;
  std::optional<asio::any_io_executor> executor_;
  std::atomic<bool> stopped_{false};
};

}  // namespace orvane
