#pragma once
// The product transport: HTTP over libcurl on a worker thread of its own.
#include <cstddef>
#include <string>

#include "PrintAgentCore/API/HTTP.hpp"

namespace orvane {

struct CurlTransportOptions {
  // Certificate authorities to trust, as a PEM file; empty trusts the system store.
  std::string caFile;
  // Plain http is for tests against a local server; the product speaks https only.
  bool allowHTTP = false;
};

// Connections one transport keeps open to one host. Calls past it wait for a connection to come
// free (or share one over HTTP/2, where the server offers it); idle connections are kept for reuse.
inline constexpr std::size_t kMaxConnectionsPerHost = 6;

// The name its worker thread carries (as `top -H` and /proc show it).
inline constexpr const char* kCurlWorkerThreadName = "orvane-http";

// Every transport made here owns one worker thread that runs all of its transfers at once
// (the long poll, job steps, the heartbeat…); copies share it, and so do its connections.
// TLS is verified (peer and host). Every status comes back as an answer; the request's timeout
// is the longest silence (no data received or sent; restarted whenever data moves, headers
// included), never a limit on the whole transfer, and the worker sleeps until the nearest such
// deadline, so idle transfers cost no wake-ups. An answer past the request's maxAnswerBytes
// fails as TransportError::tooLarge as soon as it is known. Cancelling the calling task stops
// its transfer at once and throws Cancelled; a failed transfer throws TransportError with
// libcurl's text. The awaiting task resumes on its own executor.
Transport curlTransport(CurlTransportOptions options = {});

}  // namespace orvane
