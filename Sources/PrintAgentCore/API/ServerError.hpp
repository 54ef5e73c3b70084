#pragma once
// The one error type of every server call that reaches the transport.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "PrintAgentCore/Foundation/Cases.hpp"


namespace orvane {

class ServerError : public std::exception, public CaseAccess<ServerError> {
 public:
  // The server's wire codes, in their fixed order; raw value = wire text.
  enum class Code {
    pairingCodeInvalid,
    pairingCodeUsed,
    pairingCodeExpired,
    pairingRateLimited,
    printAgentNotAvailable,
    osprelInactive,
    updateRequired,
    invalidKey,
    deviceRemoved,
    pollReplaced,
    jobNotFound,
    jobNotPrintable,
    jobClaimedByOtherProcess,
    jobNotClaimed,
    jobResultClosed,
    jobUnavailable,
    printerConditionUnavailable,
    pdfUnavailable,
    invalidBody,
    payloadTooLarge,
    supportLogTooLarge,
    supportLogRateLimited,
    sendFailed,
    filesNotAttached,
    replyAddressMismatch,
    crashReportTooLarge,
    invalidEnvelope,
    crashReportsNotConfigured,
    crashReportRateLimited,
    crashReportUpstreamRateLimited,
    crashReportForwardFailed,
    routeNotFound,
  };
  static const std::array<Code, 32>& allCodes();
  static std::string_view rawValue(Code code);
  // Whole text, exact case; anything else gives nothing.
  static std::optional<Code> codeFromRaw(std::string_view raw);

  struct RateLimited {
    std::optional<double> retryAfter;
  };
  struct PrintAgentNotAvailable {
    std::string message;
  };
  struct DeviceRemoved {
    std::string message;
  };
  struct JobUnavailable {
    Code code;
  };
  struct Other {
    int status = 0;
    std::optional<std::string> code;  // exactly as received
    std::optional<std::string> message;
  };
  struct PairingCodeInvalid {};
  struct PairingCodeUsed {};
  struct PairingCodeExpired {};
  struct OsprelInactive {};
  struct UpdateRequired {};
  struct PollReplaced {};
  struct UnexpectedResponse {};
  struct Unreachable {};

  using Case = std::variant<RateLimited, PrintAgentNotAvailable, DeviceRemoved, JobUnavailable, Other, PairingCodeInvalid,
                            PairingCodeUsed, PairingCodeExpired, OsprelInactive, UpdateRequired, PollReplaced,
                            UnexpectedResponse, Unreachable>;

  explicit ServerError(Case value);

  // Built from a failed answer: status, whole body and the "retry-after" text. Never fails.
  ServerError(int status, std::string_view body, const std::optional<std::string>& retryAfter);

  static ServerError rateLimited(std::optional<double> retryAfter) { return ServerError(RateLimited{retryAfter}); }
  static ServerError printAgentNotAvailable(std::string message) { return ServerError(PrintAgentNotAvailable{std::move(message)}); }
  static ServerError deviceRemoved(std::string message) { return ServerError(DeviceRemoved{std::move(message)}); }
  static ServerError jobUnavailable(Code code) { return ServerError(JobUnavailable{code}); }
  static ServerError other(int status, std::optional<std::string> code, std::optional<std::string> message) {
    return ServerError(Other{status, std::move(code), std::move(message)});
  }
  static ServerError pairingCodeInvalid() { return ServerError(PairingCodeInvalid{}); }
  static ServerError pairingCodeUsed() { return ServerError(PairingCodeUsed{}); }
  static ServerError pairingCodeExpired() { return ServerError(PairingCodeExpired{}); }
  static ServerError osprelInactive() { return ServerError(OsprelInactive{}); }
  static ServerError updateRequired() { return ServerError(UpdateRequired{}); }
  static ServerError pollReplaced() { return ServerError(PollReplaced{}); }
  static ServerError unexpectedResponse() { return ServerError(UnexpectedResponse{}); }
  static ServerError unreachable() { return ServerError(Unreachable{}); }

  const Case& value() const { return value_; }
  // The wire code text of an Other case, if any.
  std::optional<std::string> otherCode() const;

  const char* what() const noexcept override { return description_.c_str(); }
  // A short technical description for logs, e.g. "other(status: 500, code: nil, message: nil)".
  const std::string& description() const { return description_; }

  friend bool operator==(const ServerError& a, const ServerError& b);

 private:
  Case value_;
  std::string description_;
};

// "later", "in a minute", or "in N minutes": the end of a sentence about trying again.
std::string later(std::optional<double> delay);

// Reads a "retry-after" text the way the C library's strtod does, as a whole (C locale).
std::optional<double> parseRetryAfter(const std::optional<std::string>& text);

}  // namespace orvane
