#include "PrintAgentCore/CUPS/IPP.hpp"

#include <atomic>

namespace orvane::IPP {
namespace {

std::atomic<long long> timeoutMilliseconds{30000};

struct ThreadConnection {
  std::string server;
  int port = 0;
  http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;
  HTTPPointer http;
  // Whether the last wait that ran out came after the whole request had gone out.
  bool ranOutAfterRequest = false;

  void close() { http.reset(); }
};

thread_local ThreadConnection current;

// Called by libcups when a wait on the connection ran out: give up instead of waiting again.
// The request is whole on its way once libcups has moved on to the answer with nothing left
// in its own buffer.
int giveUp(http_t* http, void*) {
  current.ranOutAfterRequest = httpGetState(http) == HTTP_STATE_POST_SEND && httpGetPending(http) == 0;
  return 0;
}

}  // namespace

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

std::chrono::milliseconds timeout() { return std::chrono::milliseconds(timeoutMilliseconds.load()); }

void setTimeout(std::chrono::milliseconds value) { timeoutMilliseconds.store(std::max<long long>(1, value.count())); }

http_t* connection() {
  const std::string server = cupsServer();
  const int port = ippPort();
  const http_encryption_t encryption = cupsEncryption();
  if (current.http && (current.server != server || current.port != port || current.encryption != encryption))
    current.close();
  const long long wait = timeoutMilliseconds.load();
  if (!current.http) {
    current.http.reset(httpConnect2(server.c_str(), port, nullptr, AF_UNSPEC, encryption, 1,
                                    static_cast<int>(std::min<long long>(wait, 24LL * 3600 * 1000)), nullptr));
    if (!current.http) return nullptr;
    current.server = server;
    current.port = port;
    current.encryption = encryption;
  }
  // Also bounds the waits for writing: libcups polls with this time-out only when a callback is set.
  httpSetTimeout(current.http.get(), static_cast<double>(wait) / 1000, giveUp, nullptr);
  return current.http.get();
}

void dropConnection() { current.close(); }

Exchange send(IPPPointer request, const std::string& resource, const char* file) {
  Exchange exchange;
  http_t* http = connection();
  if (!http) {
    exchange.brokenConnection = true;
    return exchange;
  }
  current.ranOutAfterRequest = false;
  exchange.answer.reset(file ? cupsDoFileRequest(http, request.release(), resource.c_str(), file)
                             : cupsDoRequest(http, request.release(), resource.c_str()));
  exchange.status = exchange.answer ? ippGetStatusCode(exchange.answer.get()) : cupsLastError();
  if (!exchange.answer) {
    // libcups reports a broken, refused or silent connection as an internal error (or as the
    // service being unavailable when it could not reconnect); an HTTP refusal gets a status of its own.
    exchange.brokenConnection = exchange.status == IPP_STATUS_ERROR_INTERNAL ||
                                exchange.status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
                                exchange.status == IPP_STATUS_ERROR_BUSY || httpError(http) != 0;
    // Closing it would not take back what CUPS has in its socket: a document sent whole may
    // still become a job once a stopped cupsd goes on.
    if (file && current.ranOutAfterRequest && httpGetFd(http) >= 0) {
      exchange.brokenConnection = true;
      exchange.unanswered = std::move(current.http);
    }
    dropConnection();
  }
  return exchange;
}

}  // namespace orvane::IPP
