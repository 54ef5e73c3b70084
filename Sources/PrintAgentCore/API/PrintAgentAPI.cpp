/*
 * Turns a call into an HTTP request, runs it on the transport and maps failures to the client's
 * own exceptions. Address and body are checked in request(), before anything is sent; exchange()
 * then awaits answer() and rejects statuses that are not a success. The methods are const and
 * share just the values set at construction.
 */
#include "PrintAgentCore/API/PrintAgentAPI.hpp"

#include <asio/system_error.hpp>

#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Foundation/URL.hpp"

#include <cmath>
#include <memory>

namespace orvane {
namespace {

// Resolves `reference` against `base` (RFC 3986) and gives the absolute form.
std::string resolve(const std::string& base, const std::string& reference) {
  // Unsigned, so bytes from 0x80 up are not negative and do not fall under the 0x20 test.
  for (unsigned char c : reference)
    if (c <= 0x20 || c == 0x7F) throw InvalidAddress("The path does not form an address: " + reference);
  if (!url::isAbsolute(base)) throw InvalidAddress("The base address is not a URL: " + base);
  std::optional<std::string> out = url::resolved(base, reference);
  if (!out) throw InvalidAddress("The path does not form an address: " + reference);
  // The move is needed: *out is an lvalue and would be copied otherwise.
  return std::move(*out);
}

// Walks nested arrays and objects, since dump() would write NaN or infinity as null without an
// error. The structured check also ends the recursion, as iterating over a plain number yields
// that number again.
template <class J>
void requireFinite(const J& value) {
  if (value.is_number_float() && !std::isfinite(value.template get<double>()))
    throw EncodingError("Unable to encode a number that is not finite.");
  if (value.is_structured())
    for (const auto& element : value) requireFinite(element);
}

}  // namespace

bool operator==(const PrintAgentAPI::PairingCodeStore& a, const PrintAgentAPI::PairingCodeStore& b) {
  if (!textEqual(a.storeName, b.storeName) || a.storeDomain.has_value() != b.storeDomain.has_value()) return false;
  // Presence already matches here, so when a has a domain, b has one to dereference too.
  return !a.storeDomain || textEqual(*a.storeDomain, *b.storeDomain);
}

PrintAgentAPI::PrintAgentAPI(std::string baseURL, std::string appVersion, Transport transport,
                             std::size_t maxDocumentBytes)
    : baseURL_(std::move(baseURL)),
      appVersion_(std::move(appVersion)),
      transport_(std::move(transport)),
      maxDocumentBytes_(maxDocumentBytes) {}

HTTPRequest PrintAgentAPI::request(std::string_view method, std::string_view path, const std::optional<DeviceKey>& key,
                                   const std::optional<OrderedJSON>& body, double timeout) const {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = resolve(baseURL_, "api/print-agent/" + std::string(path));
  req.timeout = timeout;
  req.headers.emplace_back("x-print-agent-version", appVersion_);
  req.headers.emplace_back("accept", "application/json");
  if (key) req.headers.emplace_back("authorization", "Bearer " + key->rawValue);
  if (body) {
    requireFinite(*body);
    // Text that is not UTF-8 makes dump() throw; callers get EncodingError in place of the JSON
    // library's type.
    try {
      req.body = body->dump();
    } catch (const OrderedJSON::exception& e) {
      throw EncodingError(e.what());
    }
    req.headers.emplace_back("content-type", "application/json");
  }
  return req;
}

Task<HTTPAnswer> PrintAgentAPI::answer(HTTPRequest req) const {
  auto [failure, answered] = co_await asTuple(transport_(std::move(req)));
  // A finished answer is returned whatever its status, even if the task was cancelled meanwhile.
  if (!failure) co_return std::move(*answered);
  // Comes before the look at the transport's error, so a transfer that broke because the task was
  // cancelled is not reported as an unreachable server.
  if (ORVANE_TASK_CANCELLED() || isCancellation(failure)) throw Cancelled();
  if (auto* e = failureAs<TransportError>(failure)) {
    if (e->kind == TransportError::Kind::cancelled) throw Cancelled();
    // The server did answer, with more than the call can take: an answer it cannot use.
    if (e->kind == TransportError::Kind::tooLarge) throw AnswerPastCap();
    // A head past its cap says nothing of the body: retried like any answer the call cannot use.
    if (e->kind == TransportError::Kind::headTooLarge) throw ServerError::unexpectedResponse();
  }
  // Every other failure of the transport means the server is out of reach.
  throw ServerError::unreachable();
}

Task<HTTPAnswer> PrintAgentAPI::exchange(HTTPRequest req) const {
  HTTPAnswer ans = co_await answer(std::move(req));
  // Redirects count as failures too: 302 throws just as 404 or 503 does.
  if (ans.response.status < 200 || ans.response.status > 299)
    throw ServerError(ans.response.status, ans.body, ans.response.header("retry-after"));
  co_return ans;
}

PrintAgentAPI::Acknowledgement PrintAgentAPI::Acknowledgement::fromJSON(const JSON& value) {
  return Acknowledgement{json::requireBool(value, "ok")};
}

}  // namespace orvane
