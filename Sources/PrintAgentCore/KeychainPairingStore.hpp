#pragma once
// The pairing record in the user's keyring, through the Secret Service (libsecret).
//
// One item whose attributes are exactly service=<service> and account="pairing"; its secret is
// the record as compact JSON, sent encrypted over a Secret Service session. Every call opens
// its own session on the session bus, so a store holds nothing but its names.
//
// Both operations block the calling thread, for at most about `timeout`: a watchdog cancels a
// provider that does not answer. Nothing is logged; the secret is never written anywhere else.
//
// The Secret Service outcomes become these statuses (KeychainError::status):
//        0  ok
//   -25300  itemNotFound  no item matches service + account (the update step; the add follows)
//   -25308  locked        a matching item, or the collection an add goes to, is locked
//   -25291  noProvider    no session bus, or nobody provides the Secret Service on it
//   -25292  timedOut      the provider did not answer within `timeout`
//   -25293  failed        any other error of the bus or the provider
#include <chrono>
#include <optional>
#include <string>

#include "PrintAgentCore/PairingStore.hpp"

namespace orvane {

class KeychainPairingStore final : public PairingStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit KeychainPairingStore(std::string service, std::chrono::milliseconds timeout = kDefaultTimeout);

  // None for a missing item and for unreadable data. Throws KeychainError when the keyring did not
  // answer: a matching item that is locked, no provider, a time-out, any other provider failure.
  std::optional<PairingRecord> load() override;
  // Updates the matching item in place; adds one only when none exists. Throws KeychainError,
  // or the JSON encoder's error before anything is written. Never re-creates an item.
  void save(const PairingRecord& record) override;

  const std::string service;
  const std::string account = "pairing";

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace orvane
