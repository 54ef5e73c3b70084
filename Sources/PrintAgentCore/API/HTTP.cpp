/*
 * Looks up and replaces header fields by name, ignoring ASCII case, for requests and answers
 * alike; with repeated names the first one counts.
 */
#include "PrintAgentCore/API/HTTP.hpp"

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

std::optional<std::string> find(const Headers& headers, std::string_view name) {
  for (auto& [k, v] : headers)
    if (asciiCaseInsensitiveEqual(k, name)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HTTPRequest::header(std::string_view name) const { return find(headers, name); }

void HTTPRequest::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (asciiCaseInsensitiveEqual(k, name)) {
      // The field keeps its position and the spelling of its name; later duplicates stay
      // untouched.
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HTTPResponse::header(std::string_view name) const { return find(headers, name); }

}  // namespace orvane
