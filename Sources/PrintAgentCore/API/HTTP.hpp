#pragma once
// The HTTP request and answer that the API client hands to its transport.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace orvane {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most of an answer's body a call takes in; past it the call fails and the rest is not read,
// so a broken or hostile server cannot grow the agent's memory without bound.
// JSON answers: 4 MiB. The largest the API sends is a long poll's list of offers, a few hundred
// bytes each, so this is room for thousands of offers (and for any error envelope).
inline constexpr std::size_t kMaxJSONAnswerBytes = std::size_t{4} << 20;
// The label's PDF: 64 MiB. Labels are tens of kilobytes; even a long, image-heavy document
// stays far below this, while the whole answer is held in memory and in the spool folder.
inline constexpr std::size_t kMaxDocumentAnswerBytes = std::size_t{64} << 20;

struct HTTPRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;     // absolute
  Headers headers;     // in the order they are sent
  std::optional<std::string> body;
  double timeout = 60;  // seconds without data before the transfer fails
  std::size_t maxAnswerBytes = kMaxJSONAnswerBytes;  // largest body taken in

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
// "cancelled"); `tooLarge` a body past the request's maxAnswerBytes and `headTooLarge` a head too
// large to keep, which the API client reports as ServerError::unexpectedResponse (a body past
// the cap of a document as too large to print); every other kind becomes ServerError::unreachable.
struct TransportError : std::runtime_error {
  enum class Kind { cancelled, notHTTP, failed, tooLarge, headTooLarge };
  TransportError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

// Asynchronous and able to fail; callable from any task. Throws Cancelled when the calling task
// is cancelled, TransportError for a failed transfer.
using Transport = std::function<Task<HTTPAnswer>(HTTPRequest)>;

}  // namespace orvane
