/*
 * Compares two device keys by handing their raw strings to textEqual.
 */
#include "PrintAgentCore/DeviceKey.hpp"

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {

bool operator==(const DeviceKey& a, const DeviceKey& b) { return textEqual(a.rawValue, b.rawValue); }

}  // namespace orvane
