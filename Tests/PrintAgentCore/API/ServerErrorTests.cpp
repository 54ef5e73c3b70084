/*
 * Pins how a server's answer becomes a ServerError, how such errors compare, and how a retry delay
 * is parsed and put into words. The first table builds an error from status, body and retry text
 * and compares it with one from a named factory, so it leans on the equality that has its own test
 * further down. Its retry values are read the same way as those given to parseRetryAfter in the
 * last test. The wording test covers the step after that, from a number of seconds to a phrase.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PrintAgentCore/API/ServerError.hpp"

namespace orvane {
namespace {

using SE = ServerError;

// An empty retryAfter stands for an answer without that header. The name is used only to label
// failures.
struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> retryAfter;
  ServerError expected;
};

// Gives rateLimited a typed empty delay, an std::optional<double>, in place of a bare
// std::nullopt.
std::optional<double> none() { return std::nullopt; }

// The envelope counts only when ok is exactly false; if it is absent, true or null, code and
// message are both dropped and 403 gives other(403). A code that was read wins over the status:
// pairing_rate_limited with 400 is still a rate limit, and send_failed with 426 is other(426), not
// updateRequired. Without a code the status decides, as for 426 and 429.
TEST(ServerErrorFromAnswer, Table) {
  const std::vector<ErrorCase> cases = {
      {"device removed without message", 403, R"({"ok":false,"error":"device_removed"})", {}, SE::deviceRemoved("")},
      {"invalid key with message", 401, R"({"ok":false,"error":"invalid_key","message":"gone"})", {}, SE::deviceRemoved("gone")},
      {"envelope without ok does not count", 403, R"({"error":"device_removed"})", {}, SE::other(403, {}, {})},
      {"ok true does not count", 403, R"({"ok":true,"error":"device_removed","message":"m"})", {}, SE::other(403, {}, {})},
      {"ok null does not count", 403, R"({"ok":null,"error":"device_removed"})", {}, SE::other(403, {}, {})},
      {"wrong type makes the envelope unreadable", 403, R"({"ok":false,"error":7,"message":"m"})", {}, SE::other(403, {}, {})},
      {"426 without a code", 426, "", {}, SE::updateRequired()},
      {"426 with send_failed", 426, R"({"ok":false,"error":"send_failed"})", {}, SE::other(426, "send_failed", {})},
      {"429 with retry-after", 429, "", "90", SE::rateLimited(90.0)},
      {"429 with a leading blank", 429, "", " 90", SE::rateLimited(none())},
      {"429 with a trailing letter", 429, "", "90s", SE::rateLimited(none())},
      {"429 with an HTTP date", 429, "", "Wed, 21 Oct 2015 07:28:00 GMT", SE::rateLimited(none())},
      {"429 with a fraction and exponent", 429, "", "1.5e2", SE::rateLimited(150.0)},
      {"429 with hexadecimal", 429, "", "0x10", SE::rateLimited(16.0)},
      {"409 files_not_attached", 409, R"({"ok":false,"error":"files_not_attached","message":"x"})", {},
       SE::other(409, "files_not_attached", "x")},
      {"code in another letter case", 400, R"({"ok":false,"error":"Device_Removed"})", {}, SE::other(400, "Device_Removed", {})},
      {"HTML body", 500, "<html><body>oops</body></html>", {}, SE::other(500, {}, {})},
      {"message without code", 500, R"({"ok":false,"message":"busy"})", {}, SE::other(500, {}, "busy")},
      {"rate limit code ignores status", 400, R"({"ok":false,"error":"pairing_rate_limited"})", "30", SE::rateLimited(30.0)},
      {"crash upstream rate limit", 503, R"({"ok":false,"error":"crash_report_upstream_rate_limited"})", {}, SE::rateLimited(none())},
      {"job code", 409, R"({"ok":false,"error":"job_claimed_by_other_process"})", {},
       SE::jobUnavailable(SE::Code::jobClaimedByOtherProcess)},
      {"not available", 503, R"({"ok":false,"error":"print_agent_not_available"})", {}, SE::printAgentNotAvailable("")},
      {"osprel", 403, R"({"ok":false,"error":"osprel_inactive"})", {}, SE::osprelInactive()},
      {"poll replaced", 409, R"({"ok":false,"error":"poll_replaced"})", {}, SE::pollReplaced()},
      {"update required code with 200-ish status", 400, R"({"ok":false,"error":"update_required"})", {}, SE::updateRequired()},
      {"route not found", 404, R"({"ok":false,"error":"route_not_found"})", {}, SE::other(404, "route_not_found", {})},
      {"array body", 500, "[1,2]", {}, SE::other(500, {}, {})},
      {"invalid UTF-8 body", 500, "{\"ok\":false,\"error\":\"\xff\"}", {}, SE::other(500, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerError(c.status, c.body, c.retryAfter), c.expected) << ServerError(c.status, c.body, c.retryAfter).description();
  }
}

TEST(ServerErrorCodes, AllThirtyTwoInOrderAndExact) {
  const auto& codes = SE::allCodes();
  // The number and the positions are part of the contract here: a code added, removed or moved
  // past one of the checked places has to be reflected in this test.
  ASSERT_EQ(codes.size(), 32u);
  EXPECT_EQ(SE::rawValue(codes.front()), "pairing_code_invalid");
  EXPECT_EQ(SE::rawValue(codes[12]), "job_claimed_by_other_process");
  EXPECT_EQ(SE::rawValue(codes.back()), "route_not_found");
  // The round trip also catches two codes that share one text, since the text could read back as
  // only one of them.
  for (auto code : codes) EXPECT_EQ(SE::codeFromRaw(SE::rawValue(code)), code);
  // Lookup is exact: a capital letter or a trailing blank is enough to miss.
  EXPECT_FALSE(SE::codeFromRaw("Pairing_code_invalid"));
  EXPECT_FALSE(SE::codeFromRaw("pairing_code_invalid "));
  EXPECT_FALSE(SE::codeFromRaw(""));
}

TEST(ServerErrorEquality, RetryDelaysCompareAsNumbers) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN differs from itself, so an error that carries it isn't even equal to a copy of itself.
  EXPECT_NE(SE::rateLimited(nan), SE::rateLimited(nan));
  // No delay and a delay of zero are different values, although later() words both the same way.
  EXPECT_NE(SE::rateLimited(none()), SE::rateLimited(0.0));
  EXPECT_EQ(SE::rateLimited(none()), SE::rateLimited(none()));
  // One side has the accented letter as a single code point, the other as e plus a combining
  // accent. The bytes differ, but the texts are canonically equivalent.
  EXPECT_EQ(SE::deviceRemoved("caf\xC3\xA9"), SE::deviceRemoved("cafe\xCC\x81"));
  EXPECT_NE(SE::other(500, "x", {}), SE::other(500, {}, {}));
  EXPECT_NE(SE::unreachable(), SE::unexpectedResponse());
}

// Minutes are rounded up: 61 / 60 is a little over 1 and gives 2, 121 gives 3, and everything
// above 0 up to 60 is "in a minute". Zero, negative, NaN and infinite delays say nothing useful
// and become "later". So does 1e300, which no integer type can hold, while 6e10 / 60 = 1000000000
// is still written out.
TEST(Later, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "later"},
      {0.0, "later"},
      {-5.0, "later"},
      {std::numeric_limits<double>::quiet_NaN(), "later"},
      {0.5, "in a minute"},
      {59.0, "in a minute"},
      {60.0, "in a minute"},
      {61.0, "in 2 minutes"},
      {120.0, "in 2 minutes"},
      {121.0, "in 3 minutes"},
      {3600.0, "in 60 minutes"},
      {inf, "later"},
      {-inf, "later"},
      {1e300, "later"},
      {std::numeric_limits<double>::max(), "later"},
      {6e10, "in 1000000000 minutes"},
  };
  for (const auto& [delay, text] : cases) {
    SCOPED_TRACE(delay ? std::to_string(*delay) : "none");
    EXPECT_EQ(later(delay), text);
  }
}

// The whole text has to be a number. This is stricter than strtod alone, which skips leading white
// space and stops quietly at the first character it can't use.
TEST(RetryAfter, StrtodRulesAsAWhole) {
  EXPECT_EQ(parseRetryAfter(std::string("90")), 90.0);
  EXPECT_EQ(parseRetryAfter(std::string("+3")), 3.0);
  // Parsing does no range check: negative, infinite and NaN values pass through, and later() is
  // what turns them into "later".
  EXPECT_EQ(parseRetryAfter(std::string("-3")), -3.0);
  EXPECT_TRUE(std::isinf(*parseRetryAfter(std::string("infinity"))));
  EXPECT_TRUE(std::isnan(*parseRetryAfter(std::string("nan"))));
  // strtod reports overflow as infinity, and that counts as a parsed value here, not as a failure.
  EXPECT_TRUE(std::isinf(*parseRetryAfter(std::string("1e999"))));
  EXPECT_FALSE(parseRetryAfter(std::string("")));
  EXPECT_FALSE(parseRetryAfter(std::string("\t5")));
  EXPECT_FALSE(parseRetryAfter(std::string("5 ")));
  // The explicit length keeps the zero byte inside the text; read as a C string it would look like
  // a plain 5. The literal is split so that \0 and the digit 0 aren't taken as one octal escape.
  EXPECT_FALSE(parseRetryAfter(std::string("5\0" "0", 3)));
  EXPECT_FALSE(parseRetryAfter(std::string("1,5")));
  EXPECT_FALSE(parseRetryAfter(std::nullopt));
}

}  // namespace
}  // namespace orvane
