#pragma once
// The client of the print-agent HTTP API: an immutable value whose calls run on the caller's
// task. Every call fails with ServerError, Cancelled, or (before anything is sent) the
// encoder's EncodingError / an InvalidAddress for a path that forms no URL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "PrintAgentCore/API/HTTP.hpp"
#include "PrintAgentCore/API/ServerError.hpp"
#include "PrintAgentCore/CUPS/PrinterCondition.hpp"
#include "PrintAgentCore/DeviceKey.hpp"
#include "PrintAgentCore/Foundation/JSON.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace orvane {

struct JobOffers;
struct JobResult;
struct Pairing;
struct ReportedPrinter;
struct SupportLogSubmission;
class SupportLogOutcome;

// A body that cannot be encoded as JSON (a number that is not finite, text that is not UTF-8).
struct EncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The path does not form a URL relative to the base address; nothing was sent.
struct InvalidAddress : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The label's PDF is larger than the download takes (`limit` bytes); the rest was not read.
// Downloading it again would end the same way.
struct DocumentTooLarge : std::runtime_error {
  explicit DocumentTooLarge(std::size_t limit)
      : std::runtime_error("The PDF is larger than " + std::to_string(limit) + " bytes."), limit(limit) {}
  std::size_t limit;
};

class PrintAgentAPI {
 public:
  // `maxDocumentBytes` caps the PDF download; tests set a small one.
  PrintAgentAPI(std::string baseURL, std::string appVersion, Transport transport,
                std::size_t maxDocumentBytes = kMaxDocumentAnswerBytes);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& appVersion() const { return appVersion_; }
  const Transport& transport() const { return transport_; }

  // The body type of calls that send no body.
  struct Empty {};

  // Result of a claim.
  enum class Claim { claimed, alreadyClaimed };

  // Answer of the pairing look-up.
  struct PairingCodeStore {
    std::string storeName;
    std::optional<std::string> storeDomain;  // an empty domain reads as absent
    static PairingCodeStore fromJSON(const JSON& value);
    friend bool operator==(const PairingCodeStore& a, const PairingCodeStore& b);
  };

  // Answer of the heartbeat.
  struct Heartbeat {
    bool updateRequired = false;
    static Heartbeat fromJSON(const JSON& value);
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };

  // The acknowledgement: "ok" must be true or false; its value is not used.
  struct Acknowledgement {
    bool ok = false;
    static Acknowledgement fromJSON(const JSON& value);
  };

  // --- The pipeline ---

  // Builds the request: "api/print-agent/" + path resolved against the base address, headers
  // "x-print-agent-version", "accept", then "authorization" with a key and "content-type" with
  // a body. Throws EncodingError or InvalidAddress.
  HTTPRequest request(std::string_view method, std::string_view path, const std::optional<DeviceKey>& key,
                      const std::optional<OrderedJSON>& body, double timeout) const;
  // Runs the transport; any status. Throws Cancelled or ServerError::unreachable.
  Task<HTTPAnswer> answer(HTTPRequest request) const;
  // As answer(), but a status outside 200...299 throws the ServerError built from the answer.
  Task<HTTPAnswer> exchange(HTTPRequest request) const;
  // As exchange(), then decodes the body with Answer::fromJSON; a body that does not decode
  // throws ServerError::unexpectedResponse.
  template <class Answer>
  Task<Answer> send(std::string_view method, std::string_view path, std::optional<DeviceKey> key,
                    std::optional<OrderedJSON> body, double timeout) const {
    HTTPRequest req = request(method, path, key, body, timeout);
    HTTPAnswer ans = co_await exchange(std::move(req));
    co_return decode<Answer>(ans.body);
  }

  template <class Answer>
  static Answer decode(const std::string& body) {
    try {
      return Answer::fromJSON(json::parse(body));
    } catch (const std::exception&) {
      throw ServerError::unexpectedResponse();
    }
  }

  // --- Pairing, heartbeat, printer list ---
  Task<PairingCodeStore> lookUpPairingCode(std::string code) const;
  Task<Pairing> redeemPairingCode(std::string code, std::string computerName, std::optional<DeviceKey> replacing) const;
  Task<Heartbeat> heartbeat(DeviceKey key) const;
  Task<void> reportPrinters(std::vector<ReportedPrinter> printers, DeviceKey key) const;

  // --- Jobs ---
  Task<JobOffers> jobs(DeviceKey key, std::int64_t wait) const;
  Task<Claim> claim(std::string jobID, std::string nonce, DeviceKey key) const;
  // Throws DocumentTooLarge past maxDocumentBytes.
  Task<std::string> pdf(std::string jobID, DeviceKey key) const;
  Task<void> report(JobResult result, std::string jobID, DeviceKey key) const;
  Task<void> reportPrinterCondition(std::optional<PrinterCondition> condition, std::string jobID, DeviceKey key) const;

  // --- Crash reports ---
  // Posts the envelope bytes unchanged, with their content encoding when one is given.
  Task<void> sendCrashReport(std::string envelope, std::optional<std::string> contentEncoding, DeviceKey key) const;

  // --- Support log (Support/SupportLog.hpp) ---
  // Sends the body unchanged; gives sent or partlySent, or throws Cancelled or ServerError.
  Task<SupportLogOutcome> sendSupportLog(SupportLogSubmission submission, DeviceKey key) const;

 private:
  // An answer past the call's cap: to every caller the server's unusable answer; the PDF
  // download tells it apart.
  struct AnswerPastCap : ServerError {
    AnswerPastCap() : ServerError(ServerError::unexpectedResponse()) {}
  };

  std::string baseURL_;
  std::string appVersion_;
  Transport transport_;
  std::size_t maxDocumentBytes_;
};

}  // namespace orvane
