/*
 * Compares queues field by field, with text going through textEqual rather than byte comparison.
 */
#include "PrintAgentCore/CUPS/CUPSQueue.hpp"

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// An absent text differs from an empty one.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || textEqual(*a, *b);
}

}  // namespace

bool operator==(const CUPSQueue::Media& a, const CUPSQueue::Media& b) {
  return textEqual(a.name, b.name) && a.size == b.size && optionalTextEqual(a.displayName, b.displayName);
}

bool operator==(const CUPSQueue& a, const CUPSQueue& b) {
  // The reason counts must match before the loop below may index both lists.
  if (!textEqual(a.name, b.name) || !optionalTextEqual(a.info, b.info) || a.media != b.media ||
      a.customSizes != b.customSizes || a.isAirPrint != b.isAirPrint || !optionalTextEqual(a.makeAndModel, b.makeAndModel) ||
      a.stateReasons.size() != b.stateReasons.size())
    return false;
  // Order counts: the same reasons in another order make the queues unequal.
  for (std::size_t i = 0; i < a.stateReasons.size(); ++i)
    if (!textEqual(a.stateReasons[i], b.stateReasons[i])) return false;
  return true;
}

}  // namespace orvane
