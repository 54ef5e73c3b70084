#pragma once
// The HTTP request and answer that the API client hands to its transport.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PrintAgentCore/Tasks.hpp"

namespace orvane {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;     // absolute
  Headers headers;     // in the order they are sent
  std::optional<std::string> body;
  double timeout = 60;  // seconds without data before the transfer fails

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  void setHeader(std::string name, std::string value);
};

struct HTTPResponse {
  int status = 0;
  Headers headers;
  std::optional<std::string> header(std::string_view name) const;
};

struct HTTPAnswer {
  std::string body;  // raw bytes
  HTTPResponse response;
};

// A failed transfer. `cancelled` marks one that was stopped on purpose (the URL error
// "cancelled"); the API client turns every other kind into ServerError::unreachable.
struct TransportError : std::runtime_error {
  enum class Kind { cancelled, notHTTP, failed };
  TransportError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

// Asynchronous and able to fail; callable from any task. Throws Cancelled when the calling task
// is cancelled, TransportError for a failed transfer.
using Transport = std::function<Task<HTTPAnswer>(HTTPRequest)>;

}  // namespace orvane
