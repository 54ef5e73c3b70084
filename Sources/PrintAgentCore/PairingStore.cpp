/*
 * Converts pairings to JSON and back, compares them, and words keyring failures. A record is
 * written under the name of its case, paired or removed, and that name decides on reading which
 * fields are required. The current pairing lies flat in the payload, while the one it replaced is
 * nested and goes through Pairing's own conversion. Missing optionals leave their keys out.
 */
#include "PrintAgentCore/PairingStore.hpp"

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || textEqual(*a, *b);
}

// KeychainError::failed and every status not listed share the general wording; the number added by
// the constructor tells them apart.
std::string describe(std::int32_t status) {
  switch (status) {
    case KeychainError::itemNotFound: return "The pairing item was not found in the keyring";
    case KeychainError::locked: return "The keyring is locked";
    case KeychainError::noProvider: return "No Secret Service is available";
    case KeychainError::timedOut: return "The Secret Service did not answer in time";
    default: return "The keyring call failed";
  }
}

}  // namespace

JSON Pairing::toJSON() const {
  JSON out = JSON::object();
  out["key"] = key.toJSON();
  out["storeName"] = storeName;
  if (storeDomain) out["storeDomain"] = *storeDomain;
  return out;
}

Pairing Pairing::fromJSON(const JSON& value) {
  if (!value.is_object()) throw DecodingError("Expected an object");
  // Braced initialisers run left to right, so when both texts are missing the error is about
  // "key".
  return Pairing{DeviceKey(json::requireString(value, "key")), json::requireString(value, "storeName"),
                 json::optionalString(value, "storeDomain")};
}

bool operator==(const Pairing& a, const Pairing& b) {
  return a.key == b.key && textEqual(a.storeName, b.storeName) && optionalTextEqual(a.storeDomain, b.storeDomain);
}

JSON PairingRecord::toJSON() const {
  if (const auto* p = as<Paired>()) {
    JSON payload = JSON::object();
    payload["key"] = p->key.toJSON();
    payload["storeName"] = p->storeName;
    if (p->storeDomain) payload["storeDomain"] = *p->storeDomain;
    if (p->previous) payload["previous"] = p->previous->toJSON();
    return json::writeEnum("paired", std::move(payload));
  }
  return json::writeEnum("removed", JSON{{"message", as<Removed>()->message}});
}

PairingRecord PairingRecord::fromJSON(const JSON& value) {
  auto [index, payload] = json::readEnum(value, {"paired", "removed"});
  // The index follows the order of the names passed to readEnum: 0 is paired, 1 is removed. Keep
  // the two in step.
  if (index == 1) return removed(json::requireString(payload, "message"));
  std::optional<Pairing> previous;
  auto it = payload.find("previous");
  // Missing and null both mean no earlier pairing. Any other value must be a complete pairing, or
  // reading the whole record fails.
  if (it != payload.end() && !it->is_null()) previous = Pairing::fromJSON(*it);
  return paired(DeviceKey(json::requireString(payload, "key")), json::requireString(payload, "storeName"),
                json::optionalString(payload, "storeDomain"), std::move(previous));
}

bool operator==(const PairingRecord& a, const PairingRecord& b) {
  // Must come first: once the cases are known to match, the pointers taken from b below cannot be
  // null.
  if (a.value_.index() != b.value_.index()) return false;
  if (const auto* p = a.as<PairingRecord::Paired>()) {
    const auto& q = *b.as<PairingRecord::Paired>();
    return p->key == q.key && textEqual(p->storeName, q.storeName) &&
           optionalTextEqual(p->storeDomain, q.storeDomain) && p->previous == q.previous;
  }
  return textEqual(a.as<PairingRecord::Removed>()->message, b.as<PairingRecord::Removed>()->message);
}

KeychainError::KeychainError(std::int32_t status, std::string detail) : status(status) {
  description = describe(status) + " (status " + std::to_string(status) + ")";
  // With status -25308 and detail "x" the text is "The keyring is locked (status -25308): x".
  if (!detail.empty()) description += ": " + detail;
}

}  // namespace orvane
