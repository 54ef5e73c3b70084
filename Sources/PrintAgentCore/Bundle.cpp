#include "PrintAgentCore/Bundle.hpp"

namespace orvane {

Bundle::Bundle(JSON information)
    : information_(information.is_object() ? std::move(information) : JSON::object()) {}

const Bundle& Bundle::main() {
  static const Bundle bundle(detail::mainBundleInformation());
  return bundle;
}

const JSON* Bundle::value(std::string_view key) const {
  auto it = information_.find(key);
  return it == information_.end() ? nullptr : &*it;
}

std::optional<std::string> Bundle::text(std::string_view key) const {
  const JSON* v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool Bundle::updatesItself() const { return text(kUpdateFeedKey).has_value(); }

std::optional<std::string> Bundle::pairingLinkScheme() const {
  const JSON* types = value(kBundleURLTypesKey);
  if (!types || !types->is_array() || types->empty()) return std::nullopt;
  // The value as a whole must be a list of dictionaries, though only the first is read.
  for (const JSON& type : *types)
    if (!type.is_object()) return std::nullopt;
  const JSON& first = types->front();
  auto schemes = first.find(kBundleURLSchemesKey);
  if (schemes == first.end() || !schemes->is_array() || schemes->empty()) return std::nullopt;
  // A list that holds anything but texts is not a list of texts.
  for (const JSON& s : *schemes)
    if (!s.is_string()) return std::nullopt;
  return schemes->front().get<std::string>();
}

}  // namespace orvane
