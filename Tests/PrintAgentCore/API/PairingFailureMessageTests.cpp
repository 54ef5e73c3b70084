/*
 * Checks the sentence a user reads for each way pairing can fail. One table pairs an error, held
 * as an exception_ptr, with its exact text, and a single loop runs it through
 * `pairingFailureMessage`. Errors that are exception objects go through the overload for a plain
 * exception as well, so the two entry points cannot drift apart. Failures without words of their
 * own share one general sentence.
 */
#include <gtest/gtest.h>

#include <limits>

#include "PrintAgentCore/API/ServerError+Messages.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/PairingStore.hpp"

namespace orvane {
namespace {

// The fallback text. Comparison is byte for byte, so the curly apostrophe counts and a straight
// one would fail.
const std::string kDidNotWork = "Pairing didn\u2019t work. Try again.";

// Wraps a value of any copyable type, not just exceptions, which is how the table gets a thrown
// int.
template <class E>
std::exception_ptr as(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(PairingFailureMessage, EveryRowInOrder) {
  struct Row {
    const char* name;
    // May be null; the last row relies on that giving the fallback text.
    std::exception_ptr error;
    std::string text;
  };
  // Delays are worded in minutes: 300 s reads as 5 minutes and 30 s as "a minute", while a missing
  // or infinite delay has no number to show and becomes "later". A server's message is used unless
  // it is empty; a single space is not empty and is shown as it stands. The message of
  // `deviceRemoved` is not shown here, so that row expects the fallback although the error carries
  // text.
  const Row rows[] = {
      {"rate limited 300 s", as(ServerError::rateLimited(300)), "Too many pairing attempts. Try again in 5 minutes."},
      {"rate limited 30 s", as(ServerError::rateLimited(30)), "Too many pairing attempts. Try again in a minute."},
      {"rate limited, no delay", as(ServerError::rateLimited(std::nullopt)), "Too many pairing attempts. Try again later."},
      {"rate limited, endless", as(ServerError::rateLimited(std::numeric_limits<double>::infinity())),
       "Too many pairing attempts. Try again later."},
      {"not available, message", as(ServerError::printAgentNotAvailable("Use the web app here.")), "Use the web app here."},
      {"not available, blank", as(ServerError::printAgentNotAvailable(" ")), " "},
      {"not available, empty", as(ServerError::printAgentNotAvailable("")),
       "This store uses Labelcrest Osprel on every computer."},
      {"other, message", as(ServerError::other(418, "teapot", "Short and stout.")), "Short and stout."},
      {"other, blank message", as(ServerError::other(500, std::nullopt, " ")), " "},
      {"other, empty message", as(ServerError::other(500, std::nullopt, "")), kDidNotWork},
      {"other, no message", as(ServerError::other(400, "invalid_body", std::nullopt)), kDidNotWork},
      {"code invalid", as(ServerError::pairingCodeInvalid()),
       "This pairing code isn\u2019t correct. Check it, or get a new code in Labelcrest."},
      {"code used", as(ServerError::pairingCodeUsed()), "This pairing code was already used. Get a new code in Labelcrest."},
      {"code expired", as(ServerError::pairingCodeExpired()), "This pairing code has expired. Get a new code in Labelcrest."},
      {"osprel inactive", as(ServerError::osprelInactive()),
       "Osprel is not active for this store, so this computer can\u2019t be paired."},
      {"update required", as(ServerError::updateRequired()), "Install the latest Orvane Print Agent, then pair again."},
      {"unreachable", as(ServerError::unreachable()),
       "Can\u2019t reach Orvane. Check this computer\u2019s internet connection and try again."},
      {"unexpected response", as(ServerError::unexpectedResponse()),
       "Can\u2019t reach Orvane. Check this computer\u2019s internet connection and try again."},
      {"keychain", as(KeychainError(KeychainError::locked)),
       "This computer couldn\u2019t save its pairing in the keyring. Get a new code in Labelcrest and try again."},
      {"keychain, any status", as(KeychainError(-1)),
       "This computer couldn\u2019t save its pairing in the keyring. Get a new code in Labelcrest and try again."},
      {"device removed with message", as(ServerError::deviceRemoved("This computer was removed.")), kDidNotWork},
      {"job unavailable", as(ServerError::jobUnavailable(ServerError::Code::jobNotFound)), kDidNotWork},
      {"poll replaced", as(ServerError::pollReplaced()), kDidNotWork},
      {"cancelled", as(Cancelled()), kDidNotWork},
      {"not paired", as(Agent::KeyError::notPaired()), kDidNotWork},
      {"decoding", as(DecodingError("bad")), kDidNotWork},
      {"not an exception", as(42), kDidNotWork},
      {"nothing", nullptr, kDidNotWork},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This overload takes every row, including the int and the null pointer, which have no
    // exception object to hand to the other one.
    EXPECT_EQ(pairingFailureMessage(row.error), row.text);
    // The same words when the error is at hand as an exception object.
    if (auto* e = failureAs<std::exception>(row.error)) EXPECT_EQ(pairingFailureMessage(*e), row.text);
  }
}

}  // namespace
}  // namespace orvane
