/*
 * Turns a failed answer into one case of ServerError and gives every case a log text and an
 * equality. The answer's JSON envelope is read first and its wire code picks the case; the status
 * decides only when there is no code. The log text is built once, in the constructor, so what()
 * only hands out a stored string. Wire codes and their texts are tied by position alone. Waiting
 * times are parsed into a delay here and later worded for the user.
 */
#include "PrintAgentCore/API/ServerError.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "PrintAgentCore/Foundation/JSON.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// Position is the link: entry i is the text of the Code with value i, so this table and the enum
// must change together. "pairing_rate_limited" at index 3 is Code::pairingRateLimited. A missing
// entry would still compile and leave an empty text at the end.
constexpr std::array<std::string_view, 32> kWireTexts = {
    "pairing_code_invalid",
    "pairing_code_used",
    "pairing_code_expired",
    "pairing_rate_limited",
    "print_agent_not_available",
    "osprel_inactive",
    "update_required",
    "invalid_key",
    "device_removed",
    "poll_replaced",
    "job_not_found",
    "job_not_printable",
    "job_claimed_by_other_process",
    "job_not_claimed",
    "job_result_closed",
    "job_unavailable",
    "printer_condition_unavailable",
    "pdf_unavailable",
    "invalid_body",
    "payload_too_large",
    "support_log_too_large",
    "support_log_rate_limited",
    "send_failed",
    "files_not_attached",
    "reply_address_mismatch",
    "crash_report_too_large",
    "invalid_envelope",
    "crash_reports_not_configured",
    "crash_report_rate_limited",
    "crash_report_upstream_rate_limited",
    "crash_report_forward_failed",
    "route_not_found",
};

// The error envelope: counts only when it reads and "ok" is false.
struct Envelope {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// A body that is not JSON, such as a proxy's HTML page, gives nothing instead of throwing, so the
// constructor can fall back on the status.
std::optional<Envelope> readEnvelope(std::string_view body) {
  try {
    JSON v = json::parse(body);
    if (!v.is_object()) return std::nullopt;
    // The three fields are read before "ok" is judged, so an exception from one of them discards
    // the whole envelope.
    auto ok = json::optionalBool(v, "ok");
    auto code = json::optionalString(v, "error");
    auto message = json::optionalString(v, "message");
    // A missing "ok" disqualifies the envelope just as true does.
    if (!ok || *ok) return std::nullopt;
    return Envelope{std::move(code), std::move(message)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string describeOptional(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "nil"; }

// The visitor has no catch-all, so a new case does not compile until it has a log text here.
std::string describe(const ServerError::Case& c) {
  struct V {
    std::string operator()(const ServerError::RateLimited& x) const {
      if (!x.retryAfter) return "rateLimited(retryAfter: nil)";
      char buf[64];
      // %g keeps six significant digits: 30 stays 30, and 1234567 becomes 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", *x.retryAfter);
      return std::string("rateLimited(retryAfter: ") + buf + ")";
    }
    std::string operator()(const ServerError::PrintAgentNotAvailable& x) const {
      return "printAgentNotAvailable(message: \"" + x.message + "\")";
    }
    std::string operator()(const ServerError::DeviceRemoved& x) const { return "deviceRemoved(message: \"" + x.message + "\")"; }
    std::string operator()(const ServerError::JobUnavailable& x) const {
      return "jobUnavailable(code: " + std::string(ServerError::rawValue(x.code)) + ")";
    }
    std::string operator()(const ServerError::Other& x) const {
      return "other(status: " + std::to_string(x.status) + ", code: " + describeOptional(x.code) +
             ", message: " + describeOptional(x.message) + ")";
    }
    std::string operator()(const ServerError::PairingCodeInvalid&) const { return "pairingCodeInvalid"; }
    std::string operator()(const ServerError::PairingCodeUsed&) const { return "pairingCodeUsed"; }
    std::string operator()(const ServerError::PairingCodeExpired&) const { return "pairingCodeExpired"; }
    std::string operator()(const ServerError::OsprelInactive&) const { return "osprelInactive"; }
    std::string operator()(const ServerError::UpdateRequired&) const { return "updateRequired"; }
    std::string operator()(const ServerError::PollReplaced&) const { return "pollReplaced"; }
    std::string operator()(const ServerError::UnexpectedResponse&) const { return "unexpectedResponse"; }
    std::string operator()(const ServerError::Unreachable&) const { return "unreachable"; }
  };
  return std::visit(V{}, c);
}

// An absent text and an empty one are not equal.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || textEqual(*a, *b);
}

ServerError::Case fromCodeText(int status, const std::string& text, const std::optional<std::string>& message,
                               std::optional<double> delay) {
  using C = ServerError::Code;
  auto code = ServerError::codeFromRaw(text);
  // An unknown code keeps its text and status, so it still shows in the log text and through
  // otherCode().
  if (!code) return ServerError::Other{status, text, message};
  switch (*code) {
    case C::pairingCodeInvalid: return ServerError::PairingCodeInvalid{};
    case C::pairingCodeUsed: return ServerError::PairingCodeUsed{};
    case C::pairingCodeExpired: return ServerError::PairingCodeExpired{};
    case C::osprelInactive: return ServerError::OsprelInactive{};
    case C::updateRequired: return ServerError::UpdateRequired{};
    case C::pollReplaced: return ServerError::PollReplaced{};
    // Four limits share one case: the delay survives, but not which limit was hit.
    case C::pairingRateLimited:
    case C::supportLogRateLimited:
    case C::crashReportRateLimited:
    case C::crashReportUpstreamRateLimited: return ServerError::RateLimited{delay};
    case C::printAgentNotAvailable: return ServerError::PrintAgentNotAvailable{message.value_or("")};
    // Both codes become one case, so callers have a single one to handle for a key that no longer
    // works.
    case C::invalidKey:
    case C::deviceRemoved: return ServerError::DeviceRemoved{message.value_or("")};
    case C::jobNotFound:
    case C::jobNotPrintable:
    case C::jobClaimedByOtherProcess:
    case C::jobNotClaimed:
    case C::jobResultClosed:
    // The code is kept, so the six job failures can still be told apart.
    case C::jobUnavailable: return ServerError::JobUnavailable{*code};
    // Known codes without a case of their own, such as "pdf_unavailable", land here, and so would
    // a newly added Code that gets no label above.
    default: return ServerError::Other{status, text, message};
  }
}

// The std::get calls throw if the two cases differ, so operator== compares the variant indexes
// before it visits.
struct EqualVisitor {
  const ServerError::Case& other;
  bool operator()(const ServerError::RateLimited& x) const {
    auto& y = std::get<ServerError::RateLimited>(other);
    if (x.retryAfter.has_value() != y.retryAfter.has_value()) return false;
    return !x.retryAfter || *x.retryAfter == *y.retryAfter;  // NaN equals nothing
  }
  bool operator()(const ServerError::PrintAgentNotAvailable& x) const {
    return textEqual(x.message, std::get<ServerError::PrintAgentNotAvailable>(other).message);
  }
  bool operator()(const ServerError::DeviceRemoved& x) const {
    return textEqual(x.message, std::get<ServerError::DeviceRemoved>(other).message);
  }
  bool operator()(const ServerError::JobUnavailable& x) const { return x.code == std::get<ServerError::JobUnavailable>(other).code; }
  bool operator()(const ServerError::Other& x) const {
    auto& y = std::get<ServerError::Other>(other);
    // The code is compared byte for byte, the message with textEqual as in the other cases.
    return x.status == y.status && x.code == y.code && optionalTextEqual(x.message, y.message);
  }
  // Overload resolution prefers the exact types above, so this takes only the cases without
  // fields. A new case with fields needs its own overload, or any two of its values would compare
  // equal.
  bool operator()(const auto&) const { return true; }
};

}  // namespace

const std::array<ServerError::Code, 32>& ServerError::allCodes() {
  static const std::array<Code, 32> codes = [] {
    std::array<Code, 32> out{};
    // Relies on the enumerators running from 0 to 31 without gaps.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Code>(i);
    return out;
  }();
  return codes;
}

std::string_view ServerError::rawValue(Code code) { return kWireTexts.at(static_cast<std::size_t>(code)); }

std::optional<ServerError::Code> ServerError::codeFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kWireTexts.size(); ++i)
    if (kWireTexts[i] == raw) return static_cast<Code>(i);
  return std::nullopt;
}

// value_ is declared before description_ and so is initialized first; describe() must read the
// member because the parameter has been moved from.
ServerError::ServerError(Case value) : value_(std::move(value)), description_(describe(value_)) {}

ServerError::ServerError(int status, std::string_view body, const std::optional<std::string>& retryAfter)
    : ServerError([&]() -> Case {
        auto envelope = readEnvelope(body);
        auto delay = parseRetryAfter(retryAfter);
        std::optional<std::string> message = envelope ? envelope->message : std::nullopt;
        // The code outranks the status: a 429 with "update_required" becomes UpdateRequired, while
        // a 429 without a code becomes RateLimited.
        if (envelope && envelope->code) return fromCodeText(status, *envelope->code, message, delay);
        if (status == 426) return UpdateRequired{};
        if (status == 429) return RateLimited{delay};
        return Other{status, std::nullopt, message};
      }()) {}

std::optional<std::string> ServerError::otherCode() const {
  if (auto* o = as<Other>()) return o->code;
  return std::nullopt;
}

bool operator==(const ServerError& a, const ServerError& b) {
  if (a.value().index() != b.value().index()) return false;
  return std::visit(EqualVisitor{b.value()}, a.value());
}

std::optional<double> parseRetryAfter(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char first = (*text)[0];
  // strtod would skip leading white space, so it is refused by hand; trailing characters are
  // caught by the length check below.
  if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r') return std::nullopt;
  // Created once and kept. The fixed locale keeps the point as decimal sign: under a comma locale
  // "1.5" would stop after the 1 and be refused.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  const char* begin = text->c_str();
  char* end = nullptr;
  double value = strtod_l(begin, &end, cLocale);
  // The number must fill the whole text: "120" gives 120, while "120s" and the header's date form
  // give nothing.
  if (end == begin || static_cast<std::size_t>(end - begin) != text->size()) return std::nullopt;
  return value;  // an overflowing number reads as infinity
}

std::string later(std::optional<double> delay) {
  // strtod accepts the text "nan", and NaN <= 0 is false, so NaN needs its own test.
  if (!delay || std::isnan(*delay) || *delay <= 0) return "later";
  // Rounded up so that the user is not sent back too early: 60 gives 1 minute, 61 gives 2.
  double minutes = std::ceil(*delay / 60.0);
  // No whole count of minutes to write: say "later".
  if (!std::isfinite(minutes) || minutes >= 9223372036854775807.0) return "later";
  // The cast is defined only because infinity and values from 2^63 up were returned above; the
  // limit written there rounds to 2^63 as a double.
  auto m = static_cast<long long>(minutes);
  // A positive delay rounds up to at least 1, so this covers delays up to 60 seconds.
  if (m < 2) return "in a minute";
  return "in " + std::to_string(m) + " minutes";
}

}  // namespace orvane
