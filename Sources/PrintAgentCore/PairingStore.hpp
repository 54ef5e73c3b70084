#pragma once
// The pairing with a store as it survives restarts, and the storage interface the agent holds.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "PrintAgentCore/DeviceKey.hpp"
#include "PrintAgentCore/Foundation/Cases.hpp"
#include "PrintAgentCore/Foundation/JSON.hpp"

namespace orvane {

// One pairing. Also the answer of the pairing redeem call.
struct Pairing {
  DeviceKey key;
  std::string storeName;
  std::optional<std::string> storeDomain;

  // {"key", "storeName", "storeDomain" only when present}.
  JSON toJSON() const;
  // "storeDomain" missing or null gives absent; throws DecodingError otherwise.
  static Pairing fromJSON(const JSON& value);

  friend bool operator==(const Pairing& a, const Pairing& b);
};

class PairingRecord : public CaseAccess<PairingRecord> {
 public:
  struct Paired {
    DeviceKey key;
    std::string storeName;
    std::optional<std::string> storeDomain;
    // The pairing this one replaced, kept until the new key has served one call.
    std::optional<Pairing> previous;
  };
  struct Removed {
    std::string message;
  };
  using Case = std::variant<Paired, Removed>;

  explicit PairingRecord(Case value) : value_(std::move(value)) {}

  static PairingRecord paired(DeviceKey key, std::string storeName, std::optional<std::string> storeDomain,
                              std::optional<Pairing> previous) {
    return PairingRecord(Paired{std::move(key), std::move(storeName), std::move(storeDomain), std::move(previous)});
  }
  static PairingRecord removed(std::string message) { return PairingRecord(Removed{std::move(message)}); }

  const Case& value() const { return value_; }

  // The enumeration JSON form: {"paired": {…}} or {"removed": {"message": …}}; absent optionals left out.
  JSON toJSON() const;
  // Throws DecodingError (kInvalidNumberOfKeys when neither or both cases are present).
  static PairingRecord fromJSON(const JSON& value);

  friend bool operator==(const PairingRecord& a, const PairingRecord& b);

 private:
  Case value_;
};

// A failed keychain call. `status` is the keychain status it returned (see KeychainPairingStore.hpp).
struct KeychainError : std::exception {
  static constexpr std::int32_t itemNotFound = -25300;
  static constexpr std::int32_t locked = -25308;
  static constexpr std::int32_t noProvider = -25291;
  static constexpr std::int32_t timedOut = -25292;
  static constexpr std::int32_t failed = -25293;

  // `detail` (optional) says more about the failure; it never holds a secret.
  explicit KeychainError(std::int32_t status, std::string detail = {});

  const char* what() const noexcept override { return description.c_str(); }
  friend bool operator==(const KeychainError& a, const KeychainError& b) { return a.status == b.status; }

  std::int32_t status;
  std::string description;
};

// Both operations may block (a keyring answers over D-Bus): the agent runs them off its
// executor, one at a time, in the order it issued them.
class PairingStore {
 public:
  virtual ~PairingStore() = default;
  // The stored record, or none: nothing stored and nothing readable stored look the same.
  // Throws (KeychainError) only when the store did not answer, so that nothing can be told yet:
  // locked, unreachable, timed out. Such a load is worth trying again later.
  virtual std::optional<PairingRecord> load() = 0;
  // Replaces the stored record. Throws when it cannot be stored.
  virtual void save(const PairingRecord& record) = 0;
};

}  // namespace orvane
