#pragma once
// The product transport: HTTP over libcurl on a worker thread of its own.
#include <string>

#include "PrintAgentCore/API/HTTP.hpp"

namespace orvane {

struct CurlTransportOptions {
  // Certificate authorities to trust, as a PEM file; empty trusts the system store.
  std::string caFile;
  // Plain http is for tests against a local server; the product speaks https only.
  bool allowHTTP = false;
};

// Every transport made here owns one worker thread that runs all of its transfers at once
// (the long poll, job steps, the heartbeat…); copies share it. TLS is verified (peer and host).
// Every status comes back as an answer; the request's timeout is the longest wait for data
// (restarted whenever data arrives), never a limit on the whole transfer. Cancelling the calling
// task stops its transfer at once and throws Cancelled; a failed transfer throws TransportError
// with libcurl's text. The awaiting task resumes on its own executor.
Transport curlTransport(CurlTransportOptions options = {});

}  // namespace orvane
