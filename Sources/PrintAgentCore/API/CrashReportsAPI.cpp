// The upload of one crash envelope for the crash-report relay.
#include "PrintAgentCore/API/PrintAgentAPI.hpp"

namespace orvane {

Task<void> PrintAgentAPI::sendCrashReport(std::string envelope, std::optional<std::string> contentEncoding,
                                          DeviceKey key) const {
  HTTPRequest req = request("POST", "crash-reports", key, std::nullopt, 14);
  req.setHeader("content-type", "application/x-sentry-envelope");
  // The bytes stay encoded as the crash-reporting client sent them.
  if (contentEncoding) req.setHeader("content-encoding", *contentEncoding);
  req.body = std::move(envelope);
  co_await exchange(std::move(req));
}

}  // namespace orvane
