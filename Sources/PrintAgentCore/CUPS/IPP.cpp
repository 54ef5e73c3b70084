#include "PrintAgentCore/CUPS/IPP.hpp"

namespace orvane::IPP {

void request(ipp_t* request, const std::vector<std::string>& attributes) {
  std::vector<const char*> names;
  names.reserve(attributes.size());
  for (const std::string& a : attributes) names.push_back(a.c_str());
  // libcups copies the strings.
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(names.size()),
                nullptr, names.data());
}

std::vector<std::string> strings(ipp_attribute_t* attribute) {
  std::vector<std::string> result;
  if (!attribute) return result;
  int count = ippGetCount(attribute);
  for (int i = 0; i < count; ++i)
    if (const char* s = ippGetString(attribute, i, nullptr)) result.emplace_back(s);
  return result;
}

}  // namespace orvane::IPP
