#pragma once
// The sentence shown to the user when a pairing attempt fails.
#include <exception>
#include <string>

namespace orvane {

// Words any failure of a pairing look-up, redeem or save of the pairing. Never fails.
std::string pairingFailureMessage(std::exception_ptr error);
std::string pairingFailureMessage(const std::exception& error);

}  // namespace orvane
