/*
 * Turns the failure of a pairing attempt into one sentence for the user. The exception_ptr form
 * unwraps the error and passes it to the reference form, which picks the wording by dynamic type.
 * Server text is passed on for two cases only; what() is never shown.
 */
#include "PrintAgentCore/API/ServerError+Messages.hpp"

#include "PrintAgentCore/API/ServerError.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/PairingStore.hpp"

namespace orvane {
namespace {

const char* const kDidNotWork = "Pairing didn\u2019t work. Try again.";

std::string serverMessage(const ServerError& error) {
  if (auto* limited = error.as<ServerError::RateLimited>())
    return "Too many pairing attempts. Try again " + later(limited->retryAfter) + ".";
  if (auto* unavailable = error.as<ServerError::PrintAgentNotAvailable>()) {
    if (!unavailable->message.empty()) return unavailable->message;
    return "This store uses Labelcrest Osprel on every computer.";
  }
  // An Other without usable text, say status 500 with no message, matches no test below and ends
  // at the general sentence, as DeviceRemoved does.
  if (auto* other = error.as<ServerError::Other>(); other && other->message && !other->message->empty())
    return *other->message;
  if (error.is<ServerError::PairingCodeInvalid>())
    return "This pairing code isn\u2019t correct. Check it, or get a new code in Labelcrest.";
  if (error.is<ServerError::PairingCodeUsed>()) return "This pairing code was already used. Get a new code in Labelcrest.";
  if (error.is<ServerError::PairingCodeExpired>()) return "This pairing code has expired. Get a new code in Labelcrest.";
  if (error.is<ServerError::OsprelInactive>())
    return "Osprel is not active for this store, so this computer can\u2019t be paired.";
  if (error.is<ServerError::UpdateRequired>()) return "Install the latest Orvane Print Agent, then pair again.";
  if (error.is<ServerError::Unreachable>() || error.is<ServerError::UnexpectedResponse>())
    return "Can\u2019t reach Orvane. Check this computer\u2019s internet connection and try again.";
  return kDidNotWork;
}

// Agent::pairReplacing redeems the code before it saves the pairing, so this asks for a new code,
// not just another try.
const char* const kKeychainFailed =
    "This computer couldn\u2019t save its pairing in the keyring. Get a new code in Labelcrest and try again.";

}  // namespace

std::string pairingFailureMessage(std::exception_ptr error) {
  // Passed on by reference, which keeps the dynamic type the casts below depend on.
  if (auto* e = failureAs<std::exception>(error)) return pairingFailureMessage(*e);
  return kDidNotWork;
}

std::string pairingFailureMessage(const std::exception& error) {
  // The pointer form of the cast yields null on a mismatch instead of throwing.
  if (auto* server = dynamic_cast<const ServerError*>(&error)) return serverMessage(*server);
  if (dynamic_cast<const KeychainError*>(&error)) return kKeychainFailed;
  return kDidNotWork;
}

}  // namespace orvane
