#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"

#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/CUPS/IPP.hpp"
#include "PrintAgentCore/Text.hpp"

namespace orvane {
namespace {

struct OptionsDeleter {
  int count = 0;
  void operator()(cups_option_t* options) const { cupsFreeOptions(count, options); }
};

struct JobsDeleter {
  int count = 0;
  void operator()(cups_job_t* jobs) const { cupsFreeJobs(count, jobs); }
};

// Queue names go into URIs and resources. CUPS never allows reserved characters in a name, so
// for a real queue this changes nothing; for any other text it keeps the path what it was meant to be.
std::string pathSegment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string printerURI(const std::string& queue) { return "ipp://localhost/printers/" + pathSegment(queue); }

// Every request made here asks for English status texts.
IPPPointer newRequest(ipp_op_t operation, const char* targetName, const std::string& target) {
  IPPPointer request(ippNewRequest(operation));
  ipp_attribute_t* language = ippFindAttribute(request.get(), "attributes-natural-language", IPP_TAG_LANGUAGE);
  if (language) ippSetString(request.get(), &language, 0, "en");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, targetName, nullptr, target.c_str());
  return request;
}

QueuedJob::Phase phaseOf(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_HELD: return QueuedJob::Phase::waiting;
    case IPP_JSTATE_STOPPED: return QueuedJob::Phase::stopped;
    case IPP_JSTATE_CANCELED: return QueuedJob::Phase::cancelled;
    case IPP_JSTATE_ABORTED: return QueuedJob::Phase::aborted;
    case IPP_JSTATE_COMPLETED: return QueuedJob::Phase::completed;
    default: return QueuedJob::Phase::printing;
  }
}

}  // namespace

bool operator==(const QueuedJob& a, const QueuedJob& b) {
  if (a.phase != b.phase || a.printerMessage.has_value() != b.printerMessage.has_value()) return false;
  return !a.printerMessage || textEqual(*a.printerMessage, *b.printerMessage);
}

std::int32_t CUPSPrintSystem::submit(const std::string& file, const std::string& queue, const std::string& title,
                                     const JobOptions& options) {
  cups_option_t* rawOptions = nullptr;
  int count = 0;
  for (const auto& [name, value] : options) count = cupsAddOption(name.c_str(), value.c_str(), count, &rawOptions);
  count = cupsAddOption("document-format", "application/pdf", count, &rawOptions);
  std::unique_ptr<cups_option_t, OptionsDeleter> optionList(rawOptions, OptionsDeleter{count});

  IPPPointer request = newRequest(IPP_OP_PRINT_JOB, "printer-uri", printerURI(queue));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  cupsEncodeOptions2(request.get(), count, optionList.get(), IPP_TAG_OPERATION);
  cupsEncodeOptions2(request.get(), count, optionList.get(), IPP_TAG_JOB);

  std::string resource = "/printers/" + pathSegment(queue);
  IPPPointer answer(cupsDoFileRequest(CUPS_HTTP_DEFAULT, request.release(), resource.c_str(), file.c_str()));
  if (answer && IPP::isSuccess(ippGetStatusCode(answer.get()))) {
    ipp_attribute_t* id = ippFindAttribute(answer.get(), "job-id", IPP_TAG_INTEGER);
    if (id && ippGetInteger(id, 0) > 0) return ippGetInteger(id, 0);
  }
  ipp_status_t status = answer ? ippGetStatusCode(answer.get()) : cupsLastError();
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_BUSY) throw CUPSUnavailable();
  const char* text = cupsLastErrorString();
  // Texts from CUPS end up in the journal and in JSON sent to the server: keep them valid UTF-8.
  throw PrintSubmitError(text && *text ? repairedUTF8(text) : "CUPS could not queue the job.");
}

std::optional<QueuedJob> CUPSPrintSystem::job(std::int32_t cupsJob) {
  IPPPointer request = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", "ipp://localhost/jobs/" + std::to_string(cupsJob));
  IPP::request(request.get(), {"job-state", "job-printer-state-message"});
  IPPPointer answer(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
  ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
  if (!answer || !IPP::isSuccess(status)) throw CUPSUnavailable();
  ipp_attribute_t* state = ippFindAttribute(answer.get(), "job-state", IPP_TAG_ENUM);
  if (!state) throw CUPSUnavailable();
  QueuedJob result{phaseOf(ippGetInteger(state, 0)), std::nullopt};
  ipp_attribute_t* message = ippFindAttribute(answer.get(), "job-printer-state-message", IPP_TAG_TEXT);
  if (message) {
    const char* text = ippGetString(message, 0, nullptr);
    if (text && *text) result.printerMessage = repairedUTF8(text);
  }
  return result;
}

bool CUPSPrintSystem::cancel(std::int32_t cupsJob, const std::string& queue) {
  // Refused for a job that has already ended: the state read below decides.
  cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), cupsJob, 0);
  auto state = job(cupsJob);
  if (!state) return true;
  switch (state->phase) {
    case QueuedJob::Phase::completed:
    case QueuedJob::Phase::cancelled:
    case QueuedJob::Phase::aborted: return true;
    default: return false;
  }
}

std::optional<std::int32_t> CUPSPrintSystem::findJob(const std::string& queue, const std::string& titleContaining) {
  cups_job_t* rawJobs = nullptr;
  int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &rawJobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::unique_ptr<cups_job_t, JobsDeleter> jobs(rawJobs, JobsDeleter{std::max(count, 0)});
  // A deleted queue holds no jobs. Reporting it as an outage would keep the caller retrying forever.
  if (count < 0 && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
  if (count < 0) throw CUPSUnavailable();
  for (int i = 0; i < count; ++i) {
    const char* title = jobs.get()[i].title;
    if (!title) continue;
    if (std::string_view(title).find(titleContaining) != std::string_view::npos) return jobs.get()[i].id;
  }
  return std::nullopt;
}

std::optional<CUPSQueue> CUPSPrintSystem::queue(const std::string& name) {
  auto queues = CUPSPrinters::installedQueues();
  if (!queues) throw CUPSUnavailable();
  for (CUPSQueue& q : *queues)
    if (textEqual(q.name, name)) return std::move(q);
  return std::nullopt;
}

std::optional<PrinterProblem> CUPSPrintSystem::printerProblem(const std::string& queue) {
  IPPPointer request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", printerURI(queue));
  IPP::request(request.get(), {"printer-state", "printer-state-reasons", "printer-state-message"});
  IPPPointer answer(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
  if (!answer) return std::nullopt;
  ipp_attribute_t* state = ippFindAttribute(answer.get(), "printer-state", IPP_TAG_ENUM);
  bool stopped = state && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
  std::vector<std::string> reasons = IPP::strings(ippFindAttribute(answer.get(), "printer-state-reasons", IPP_TAG_KEYWORD));
  std::optional<std::string> message;
  if (ipp_attribute_t* m = ippFindAttribute(answer.get(), "printer-state-message", IPP_TAG_TEXT))
    if (const char* text = ippGetString(m, 0, nullptr)) message = repairedUTF8(text);
  return describePrinterProblem(stopped, reasons, message);
}

}  // namespace orvane
