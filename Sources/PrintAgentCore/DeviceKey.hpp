#pragma once
#include <string>

#include "PrintAgentCore/Foundation/JSON.hpp"

namespace orvane {

// The bearer credential a pairing yields. Never logged.
struct DeviceKey {
  std::string rawValue;
  DeviceKey() = default;
  explicit DeviceKey(std::string raw) : rawValue(std::move(raw)) {}

  // A bare JSON string.
  JSON toJSON() const { return rawValue; }
  // Any JSON string; every other value throws DecodingError.
  static DeviceKey fromJSON(const JSON& value) { return DeviceKey(json::asString(value)); }

  friend bool operator==(const DeviceKey& a, const DeviceKey& b);
};

}  // namespace orvane
