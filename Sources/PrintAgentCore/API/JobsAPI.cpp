// The five calls that carry one print job from the server to the printer and back.
#include <limits>

#include "PrintAgentCore/API/JobOffer.hpp"
#include "PrintAgentCore/API/PrintAgentAPI.hpp"

namespace orvane {
namespace {

// A body without a boolean here fails the decoding, which send() turns into an unexpected
// response, so a malformed answer does not pass for a won claim.
struct ClaimAnswer {
  bool alreadyClaimed = false;
  static ClaimAnswer fromJSON(const JSON& value) { return ClaimAnswer{json::requireBool(value, "alreadyClaimed")}; }
};

// Has no leading slash because request() puts its own prefix in front: "paj_1" with "pdf" gives
// "jobs/paj_1/pdf".
std::string jobPath(const std::string& jobID, std::string_view action) { return "jobs/" + jobID + "/" + std::string(action); }

}  // namespace

// The silence allowed is the wait plus 20 seconds, so a poll the server holds for its full time
// does not fail first: wait 25 gives a timeout of 45.
Task<JobOffers> PrintAgentAPI::jobs(DeviceKey key, std::int64_t wait) const {
  std::int64_t timeout = 0;
  // A wait too large for the sum is capped rather than wrapped.
  if (__builtin_add_overflow(wait, std::int64_t{20}, &timeout)) timeout = std::numeric_limits<std::int64_t>::max();
  co_return co_await send<JobOffers>("GET", "jobs?wait=" + std::to_string(wait), std::move(key), std::nullopt,
                                     static_cast<double>(timeout));
}

Task<PrintAgentAPI::Claim> PrintAgentAPI::claim(std::string jobID, std::string nonce, DeviceKey key) const {
  OrderedJSON body = {{"claimNonce", std::move(nonce)}};
  auto answer = co_await send<ClaimAnswer>("POST", jobPath(jobID, "claim"), std::move(key), std::move(body), 60);
  co_return answer.alreadyClaimed ? Claim::alreadyClaimed : Claim::claimed;
}

// Skips send() because the body is raw bytes, not JSON; exchange() still turns a bad status into a
// ServerError.
Task<std::string> PrintAgentAPI::pdf(std::string jobID, DeviceKey key) const {
  HTTPRequest req = request("GET", jobPath(jobID, "pdf"), key, std::nullopt, 120);
  // Must be set before the request is moved into exchange(); request() leaves the smaller cap
  // meant for JSON answers.
  req.maxAnswerBytes = maxDocumentBytes_;
  try {
    HTTPAnswer ans = co_await exchange(std::move(req));
    co_return std::move(ans.body);
  } catch (const AnswerPastCap&) {
    throw DocumentTooLarge(maxDocumentBytes_);
  }
}

Task<void> PrintAgentAPI::report(JobResult result, std::string jobID, DeviceKey key) const {
  OrderedJSON body = OrderedJSON::object();
  if (const std::string* message = result.failureMessage()) {
    body["outcome"] = "failed";
    body["message"] = *message;
  } else {
    body["outcome"] = "done";
  }
  // The decoded value is dropped, yet an answer without a boolean "ok" still makes the report
  // fail.
  co_await send<Acknowledgement>("POST", jobPath(jobID, "result"), std::move(key), std::move(body), 60);
}

Task<void> PrintAgentAPI::reportPrinterCondition(std::optional<PrinterCondition> condition, std::string jobID,
                                                 DeviceKey key) const {
  OrderedJSON body = OrderedJSON::object();
  // An absent condition is sent as an explicit null; the key stays in the body.
  body["condition"] = condition ? OrderedJSON(std::string(rawValue(*condition))) : OrderedJSON(nullptr);
  co_await send<Acknowledgement>("POST", jobPath(jobID, "printer-condition"), std::move(key), std::move(body), 60);
}

}  // namespace orvane
