#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"

#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/CUPS/IPP.hpp"
#include "PrintAgentCore/CUPS/UnansweredSubmissions.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>

namespace orvane {
namespace {

// Every request made here asks for English status texts.
IPPPointer newRequest(ipp_op_t operation, const char* targetName, const std::string& target) {
  IPPPointer request(ippNewRequest(operation));
  ipp_attribute_t* language = ippFindAttribute(request.get(), "attributes-natural-language", IPP_TAG_LANGUAGE);
  if (language) ippSetString(request.get(), &language, 0, "en");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, targetName, nullptr, target.c_str());
  return request;
}

// Jobs asked for per Get-Jobs page. cupsd cuts an answer at 500 jobs when it has to load them;
// a page never asks for more, so a full page always means "ask again".
constexpr int kJobsPerPage = 500;

constexpr const char* kNoText = "CUPS could not queue the job.";

// The refusal's own words: the answer's "status-message", else libcups' text of the failure,
// but never a bare status name ("client-error-not-possible"), which tells the store nothing.
std::string refusalText(ipp_t* answer, ipp_status_t status) {
  const char* text = nullptr;
  if (answer)
    if (ipp_attribute_t* message = ippFindAttribute(answer, "status-message", IPP_TAG_TEXT))
      text = ippGetString(message, 0, nullptr);
  if (!answer && (!text || !*text)) text = cupsLastErrorString();
  if (!text || !*text || std::string_view(text) == ippErrorString(status)) return kNoText;
  // Texts from CUPS end up in the journal and in JSON sent to the server: keep them valid UTF-8.
  return repairedUTF8(text);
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

// Look-ups of one queue that overlap share their exchanges, so that a burst of jobs does not
// send one each to cupsd, which answers one request at a time. A call is answered by the first
// exchange sent after it was made, never by an older one: it sees the queue as it is at the call
// or later. Nothing is kept once no call waits.
class SharedLookUps {
 public:
  using Answer = std::optional<std::optional<CUPSQueue>>;

  template <class Fetch>
  Answer get(const std::string& key, Fetch fetch) {
    std::unique_lock lock(mutex_);
    Flight& flight = flights_[key];
    ++flight.callers;
    struct Leave {
      SharedLookUps& self;
      const std::string& key;
      Flight& flight;
      ~Leave() {
        if (--flight.callers == 0) self.flights_.erase(key);
      }
    } leave{*this, key, flight};
    const std::uint64_t needed = flight.sent + 1;
    while (flight.answered < needed) {
      if (flight.running) {
        ended_.wait(lock);
        continue;
      }
      flight.running = true;
      const std::uint64_t number = ++flight.sent;
      lock.unlock();
      Answer answer;
      std::exception_ptr error;
      try {
        answer = fetch();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      flight.answer = std::move(answer);
      flight.error = error;
      flight.answered = number;
      flight.running = false;
      ended_.notify_all();
    }
    if (flight.error) std::rethrow_exception(flight.error);
    return flight.answer;
  }

 private:
  struct Flight {
    std::uint64_t sent = 0;      // exchanges started
    std::uint64_t answered = 0;  // the number of the exchange whose answer is below
    bool running = false;
    Answer answer;
    std::exception_ptr error;
    int callers = 0;
  };
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, Flight> flights_;
};

SharedLookUps& sharedLookUps() {
  static auto* lookUps = new SharedLookUps;
  return *lookUps;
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
  OptionsPointer optionList(rawOptions, OptionsDeleter{count});

  IPPPointer request = newRequest(IPP_OP_PRINT_JOB, "printer-uri", CUPSPrinters::printerURI(queue));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  cupsEncodeOptions2(request.get(), count, optionList.get(), IPP_TAG_OPERATION);
  cupsEncodeOptions2(request.get(), count, optionList.get(), IPP_TAG_JOB);

  IPP::Exchange exchange =
      IPP::send(std::move(request), "/printers/" + CUPSPrinters::pathSegment(queue), file.c_str());
  if (exchange.answer && IPP::isSuccess(exchange.status)) {
    ipp_attribute_t* id = ippFindAttribute(exchange.answer.get(), "job-id", IPP_TAG_INTEGER);
    if (id && ippGetInteger(id, 0) > 0) return ippGetInteger(id, 0);
  }
  // No answer because the connection failed or broke (cupsd stopped or restarted during the
  // upload) is CUPS being unreachable, not a refusal: the next step's title search finds the
  // job if CUPS took it after all. One that went out whole may become a job later still: the
  // search waits for its answer.
  if (exchange.unanswered) UnansweredSubmissions::keep(std::move(exchange.unanswered), title);
  if (exchange.brokenConnection) throw CUPSUnavailable();
  if (exchange.status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || exchange.status == IPP_STATUS_ERROR_BUSY)
    throw CUPSUnavailable();
  throw PrintSubmitError(refusalText(exchange.answer.get(), exchange.status));
}

std::optional<QueuedJob> CUPSPrintSystem::job(std::int32_t cupsJob) {
  IPPPointer request = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", "ipp://localhost/jobs/" + std::to_string(cupsJob));
  IPP::request(request.get(), {"job-state", "job-printer-state-message"});
  IPP::Exchange exchange = IPP::send(std::move(request), "/");
  if (exchange.status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
  if (!exchange.answer || !IPP::isSuccess(exchange.status)) throw CUPSUnavailable();
  ipp_attribute_t* state = ippFindAttribute(exchange.answer.get(), "job-state", IPP_TAG_ENUM);
  if (!state) throw CUPSUnavailable();
  QueuedJob result{phaseOf(ippGetInteger(state, 0)), std::nullopt};
  ipp_attribute_t* message = ippFindAttribute(exchange.answer.get(), "job-printer-state-message", IPP_TAG_TEXT);
  if (message) {
    const char* text = ippGetString(message, 0, nullptr);
    if (text && *text) result.printerMessage = repairedUTF8(text);
  }
  return result;
}

bool CUPSPrintSystem::cancel(std::int32_t cupsJob, const std::string& queue) {
  // Refused for a job that has already ended: the state read below decides.
  if (http_t* http = IPP::connection()) {
    if (!cupsCancelJob2(http, queue.c_str(), cupsJob, 0) && httpError(http) != 0) IPP::dropConnection();
  }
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
  // Built by hand rather than with cupsGetJobs2, which asks for many attributes in one answer
  // that cupsd cuts at 500 jobs, the oldest first: the job sought is usually the newest.
  // The jobs of every user: one submitted under another CUPS user name is this job all the same.
  // The asker's name still goes with the request, since cupsd shows a job's title only to its
  // owner and to administrators. Only the id and the title are asked for (and what makes cupsd
  // give the title); the pages follow each other by job id, so a job purged from the history
  // meanwhile cannot make the search skip one.
  // While a submission of the title is still unanswered, no answer here could be trusted.
  if (UnansweredSubmissions::hasTitleContaining(titleContaining)) throw CUPSUnavailable();
  int firstJobID = 1;
  for (;;) {
    IPPPointer request = newRequest(IPP_OP_GET_JOBS, "printer-uri", CUPSPrinters::printerURI(queue));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", firstJobID);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", kJobsPerPage);
    // cupsd answers a finished job that it has unloaded from memory with only what it keeps
    // at hand, which is not the title, unless an attribute from the job's own file is asked
    // for too; "document-format" is one, and small.
    IPP::request(request.get(), {"job-id", "job-name", "document-format"});
    IPP::Exchange exchange = IPP::send(std::move(request), "/");
    // A deleted queue holds no jobs. Reporting it as an outage would keep the caller retrying forever.
    if (exchange.status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    if (!exchange.answer || !IPP::isSuccess(exchange.status)) throw CUPSUnavailable();

    int jobs = 0;
    int lastID = 0;
    std::optional<int> id;
    std::optional<std::string> name;
    std::optional<std::int32_t> found;
    auto finishJob = [&] {
      if (id) {
        ++jobs;
        lastID = std::max(lastID, *id);
        if (!found && name && name->find(titleContaining) != std::string::npos) found = *id;
      }
      id.reset();
      name.reset();
    };
    for (ipp_attribute_t* a = ippFirstAttribute(exchange.answer.get()); a; a = ippNextAttribute(exchange.answer.get())) {
      const char* attribute = ippGetName(a);
      if (!attribute) {
        finishJob();
        continue;
      }
      if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
      std::string_view n(attribute);
      if (n == "job-id" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
        id = ippGetInteger(a, 0);
      } else if (n == "job-name") {
        if (const char* text = ippGetString(a, 0, nullptr)) name = text;
      }
    }
    finishJob();
    if (found) return found;
    if (jobs < kJobsPerPage || lastID < firstJobID || lastID == INT32_MAX) return std::nullopt;
    firstJobID = lastID + 1;
  }
}

std::optional<CUPSQueue> CUPSPrintSystem::queue(const std::string& name) {
  // Asked afresh before every job, so a queue changed or removed since the last one is caught
  // before its job goes out; only what the plan reads, without the PPD.
  // Per server too: a thread may speak to another cupsd (cupsSetServer is the thread's).
  auto queue = sharedLookUps().get(std::string(cupsServer()) + "\n" + std::to_string(ippPort()) + "\n" + name, [&] {
    return CUPSPrinters::installedQueue(name, CUPSPrinters::Detail::printing);
  });
  if (!queue) throw CUPSUnavailable();
  if (*queue || std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::move(*queue);
  // cupsd compares names byte for byte (ignoring ASCII case); the agent's equality is canonical
  // equivalence, which only the whole list can answer for a name in another normal form.
  auto queues = CUPSPrinters::installedQueues(CUPSPrinters::Detail::printing);
  if (!queues) throw CUPSUnavailable();
  for (CUPSQueue& q : *queues)
    if (textEqual(q.name, name)) return std::move(q);
  return std::nullopt;
}

std::optional<PrinterProblem> CUPSPrintSystem::printerProblem(const std::string& queue) {
  IPPPointer request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", CUPSPrinters::printerURI(queue));
  IPP::request(request.get(), {"printer-state", "printer-state-reasons", "printer-state-message"});
  IPP::Exchange exchange = IPP::send(std::move(request), "/");
  ipp_t* answer = exchange.answer.get();
  if (!answer) return std::nullopt;
  ipp_attribute_t* state = ippFindAttribute(answer, "printer-state", IPP_TAG_ENUM);
  bool stopped = state && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
  std::vector<std::string> reasons = IPP::strings(ippFindAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD));
  std::optional<std::string> message;
  if (ipp_attribute_t* m = ippFindAttribute(answer, "printer-state-message", IPP_TAG_TEXT))
    if (const char* text = ippGetString(m, 0, nullptr)) message = repairedUTF8(text);
  return describePrinterProblem(stopped, reasons, message);
}

}  // namespace orvane
