/*
 * Builds a support log as one JSON body, uploads it, and turns the answer or error into the texts
 * and buttons the user sees. The sender reads the printer queues, has the submission constructor
 * encode everything once, and passes the result through the agent's key gate to the API. An upload
 * ends as an outcome value or an exception, and fromError folds the exceptions into outcomes. The
 * outcome then decides whether the sender keeps the submission, and so which title its menu item
 * shows. The held submission and the sending flag are touched on the agent's executor.
 */
#include "PrintAgentCore/Support/SupportLog.hpp"

#include <sys/utsname.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Files/EnvironmentFile.hpp"
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// Fixed texts for fromError. This one covers both an unavailable print agent and an inactive
// Osprel; kNoLongerPaired and kLogNotSent are used only when the server gave no message of its
// own.
constexpr const char* kOsprelInactive = "Osprel is not active for this store, so the log can’t be sent from this computer.";
constexpr const char* kNoLongerPaired = "This computer is no longer paired.";
constexpr const char* kUpdate = "Install the latest Orvane Print Agent, then send the log again.";
constexpr const char* kCantReach = "Can’t reach Orvane. Check this computer’s internet connection and try again.";
constexpr const char* kLogNotSent = "The print log could not be sent.";
constexpr const char* kPairFirst = "Pair this computer with Labelcrest first, so support knows which store it is.";
constexpr const char* kTryAgain = "The log couldn’t be sent. Try again.";

// Code points of valid UTF-8, with their byte ranges.
template <class F>
void forEachCodePoint(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    // U8_NEXT moves i past the code point, so its first byte has to be noted beforehand.
    std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, text.size(), c);
    f(c, start, i);
  }
}

// `text` without the code points that `strip` accepts at either end.
template <class P>
std::string trimmedBy(std::string_view text, P strip) {
  // Notes the start of the first kept code point and the end of the last, so stripped characters
  // between them survive. For "  a b " begin is 2 and end is 5, which gives "a b". When nothing is
  // kept, begin stays npos and the result is empty.
  std::size_t begin = std::string_view::npos, end = 0;
  forEachCodePoint(text, [&](UChar32 c, std::size_t start, std::size_t next) {
    if (strip(c)) return;
    if (begin == std::string_view::npos) begin = start;
    end = next;
  });
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, end - begin));
}

// Line breaks are not in the space separator category, so tab to carriage return, next line and
// the two Unicode separators are listed by hand. A note of nothing but blank lines thus trims to
// empty.
bool isNoteSpace(UChar32 c) {
  return u_charType(c) == U_SPACE_SEPARATOR || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Any state other than offline is reported as online, and of the papers only their number is sent.
OrderedJSON printerJSON(const ReportedPrinter& printer) {
  OrderedJSON out = OrderedJSON::object();
  out["queue"] = printer.queue;
  out["name"] = printer.name;
  out["state"] = printer.state == ReportedPrinter::State::offline ? "offline" : "online";
  out["airPrint"] = printer.airPrint;
  out["paperCount"] = printer.papers.size();
  return out;
}

}  // namespace

// --- Submission ---

std::string oneLineVersion(const std::string& raw) {
  // The repair comes first because forEachCodePoint expects valid UTF-8.
  std::string text = repairedUTF8(raw);
  std::string line;
  line.reserve(text.size());
  forEachCodePoint(text, [&](UChar32 c, std::size_t start, std::size_t next) {
    auto type = u_charType(c);
    // Each such character becomes its own space, so "1.2\n(3)" turns into "1.2 (3)" and a carriage
    // return plus line feed leaves two spaces.
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
      line += ' ';
    else
      line.append(text, start, next - start);
  });
  // Trimming before the cut keeps leading blanks from using up the 64 units.
  line = trimmedBy(line, [](UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; });
  return utf16Prefix(line, SupportLogSubmission::kMaxVersionLength);
}

SupportLogSubmission::SupportLogSubmission(UUID id, const std::string& appVersion, const std::string& macosVersion,
                                           const std::optional<std::string>& note,
                                           const std::vector<ReportedPrinter>& printers,
                                           const std::vector<PrintLogEntry>& log)
    : id(id) {
  OrderedJSON object = OrderedJSON::object();
  object["submissionId"] = id.lowercasedString();
  object["appVersion"] = oneLineVersion(appVersion);
  object["macosVersion"] = oneLineVersion(macosVersion);
  // A missing note and one that trims to nothing give the same body: the "note" key is left out of
  // both.
  if (note) {
    std::string cut = utf16Prefix(trimmedBy(repairedUTF8(*note), isNoteSpace), kMaxNoteLength);
    if (!cut.empty()) object["note"] = std::move(cut);
  }
  OrderedJSON list = OrderedJSON::array();
  for (const auto& printer : printers) list.push_back(printerJSON(printer));
  object["printers"] = std::move(list);
  OrderedJSON entries = OrderedJSON::array();
  // The log comes newest first, so stopping at kMaxEntries leaves out the oldest rows.
  for (std::size_t i = 0; i < log.size() && i < kMaxEntries; ++i) entries.push_back(log[i].toJSON());
  object["entries"] = std::move(entries);

  try {
    std::string encoded = object.dump();
    // Drop the oldest tenth of the rows (at least one) until the body fits or no row is left.
    auto& rows = object["entries"];
    // Rows go from the end, where the oldest are, and the whole object is encoded again after each
    // cut because sizes vary by row. 5000 rows shrink to 4500, then 4050; below ten rows the
    // quotient is 0, so max makes it one and the loop still advances. With no rows left the body
    // is kept even if it is above the limit.
    while (encoded.size() > kMaxBodyBytes && !rows.empty()) {
      std::size_t drop = std::max<std::size_t>(1, rows.size() / 10);
      rows.erase(rows.end() - static_cast<std::ptrdiff_t>(drop), rows.end());
      encoded = object.dump();
    }
    body = std::move(encoded);
  } catch (const OrderedJSON::exception&) {
    // The id stays set, so the submission remains a usable value with an empty body.
    body.clear();
  }
}

// The first path with a PRETTY_NAME that is not blank wins; a file that cannot be read or has a
// blank value passes the search on to the next. Only then is uname asked, which gives text such as
// "Linux 6.8.0".
std::string operatingSystemVersionString(const std::vector<std::filesystem::path>& osRelease) {
  for (const auto& path : osRelease) {
    auto values = files::readEnvironmentFile(path);
    if (!values) continue;
    std::string value = trimmed((*values)["PRETTY_NAME"]);
    if (!value.empty()) return value;
  }
  struct utsname names {};
  if (uname(&names) == 0) return std::string(names.sysname) + " " + names.release;
  return "Linux";
}

// --- Upload ---

Task<SupportLogOutcome> PrintAgentAPI::sendSupportLog(SupportLogSubmission submission, DeviceKey key) const {
  HTTPRequest req = request("POST", "support-logs", key, std::nullopt, 90);
  req.setHeader("content-type", "application/json");
  req.body = std::move(submission.body);
  // This call has to stay above the local variable named answer, which hides the method from its
  // declaration on.
  HTTPAnswer ans = co_await answer(std::move(req));

  struct Answer {
    std::optional<std::string> error, reference, message;
  };
  std::optional<Answer> answer;
  try {
    JSON value = json::parse(ans.body);
    if (value.is_object())
      answer = Answer{json::optionalString(value, "error"), json::optionalString(value, "reference"),
                      json::optionalString(value, "message")};
  } catch (const std::exception&) {
    // Not an answer object: the status decides.
  }

  const int status = ans.response.status;
  const bool success = status >= 200 && status <= 299;
  // The reference proves that the report was stored, so it is needed for both results returned
  // here. A 200 with one is sent and a 409 with one is partly sent, finishable only for
  // "files_not_attached". A 500 is thrown as an error even if it carries a reference.
  if (answer && answer->reference) {
    if (success) co_return SupportLogOutcome::sent(*answer->reference);
    if (status == 409)
      co_return SupportLogOutcome::partlySent(*answer->reference, answer->message.value_or(""),
                                              answer->error && textEqual(*answer->error, "files_not_attached"));
  }
  // A success status without a reference gives the user nothing to quote, so it counts as a
  // failure; fromError offers a retry for an unexpected response.
  if (success) throw ServerError::unexpectedResponse();
  throw ServerError(status, ans.body, ans.response.header("retry-after"));
}

// --- Outcome ---

SupportLogOutcome SupportLogOutcome::fromError(std::exception_ptr error) {
  // Tests run from specific to general, and each match returns at once. A server error that
  // matches none, such as Other without a message and with an unlisted code, falls through to the
  // retryable text at the end.
  if (auto* e = failureAs<ServerError>(error)) {
    if (const auto* limited = e->as<ServerError::RateLimited>()) return rateLimited(limited->retryAfter);
    if (e->is<ServerError::PrintAgentNotAvailable>() || e->is<ServerError::OsprelInactive>())
      return failed(kOsprelInactive, false);
    if (const auto* removed = e->as<ServerError::DeviceRemoved>())
      return failed(removed->message.empty() ? kNoLongerPaired : removed->message, false);
    if (e->is<ServerError::UpdateRequired>()) return failed(kUpdate, false);
    if (e->is<ServerError::UnexpectedResponse>() || e->is<ServerError::Unreachable>()) return failed(kCantReach, true);
    if (const auto* other = e->as<ServerError::Other>()) {
      const bool hasMessage = other->message && !other->message->empty();
      // These two codes reject the body itself. A retry would send the same bytes again, so none
      // is offered.
      if (other->code && (textEqual(*other->code, "support_log_too_large") || textEqual(*other->code, "invalid_body")))
        return failed(hasMessage ? *other->message : kLogNotSent, false);
      if (hasMessage) return failed(*other->message, true);
    }
  }
  if (failureAs<Agent::KeyError>(error)) return failed(kPairFirst, false);
  // Everything unrecognised lands here, cancellation included, and stays retryable so that the log
  // is not lost.
  return failed(kTryAgain, true);
}

std::string SupportLogOutcome::title() const {
  // One overload per case and no generic one: a new case in the variant does not compile until it
  // gets a title here, and likewise in detail().
  struct V {
    std::string operator()(const Sent&) const { return "Your log was sent to Orvane support"; }
    std::string operator()(const PartlySent&) const { return "Support got your report, but not the log yet"; }
    std::string operator()(const RateLimited&) const { return "Too many logs sent from this computer"; }
    std::string operator()(const Failed&) const { return "The log wasn’t sent"; }
  };
  return std::visit(V{}, value_);
}

std::string SupportLogOutcome::detail() const {
  struct V {
    std::string operator()(const Sent& s) const {
      return "Reference: " + s.reference + ". Quote it when you contact support.";
    }
    std::string operator()(const PartlySent& p) const {
      std::string sentence = "Reference: " + p.reference + ".";
      // With no server message the reference sentence stands alone, without a leading space.
      return p.message.empty() ? sentence : p.message + " " + sentence;
    }
    std::string operator()(const RateLimited& r) const { return "Please try again " + later(r.retryAfter) + "."; }
    std::string operator()(const Failed& f) const { return f.message; }
  };
  return std::visit(V{}, value_);
}

// Rate limiting answers false, so its dialog shows only "OK", although sendHere still holds the
// submission for a later attempt from the menu.
bool SupportLogOutcome::canRetry() const {
  if (const auto* p = as<PartlySent>()) return p->canFinish;
  if (const auto* f = as<Failed>()) return f->canRetry;
  return false;
}

bool operator==(const SupportLogOutcome& a, const SupportLogOutcome& b) {
  using O = SupportLogOutcome;
  // Equal indexes mean b holds the same case as a, which is why the pointers taken from b below
  // are used without a null check.
  if (a.value().index() != b.value().index()) return false;
  if (const auto* x = a.as<O::Sent>()) return textEqual(x->reference, b.as<O::Sent>()->reference);
  if (const auto* x = a.as<O::PartlySent>()) {
    const auto* y = b.as<O::PartlySent>();
    return textEqual(x->reference, y->reference) && textEqual(x->message, y->message) && x->canFinish == y->canFinish;
  }
  if (const auto* x = a.as<O::RateLimited>()) {
    const auto* y = b.as<O::RateLimited>();
    if (x->retryAfter.has_value() != y->retryAfter.has_value()) return false;
    return !x->retryAfter || *x->retryAfter == *y->retryAfter;
  }
  // Failed is the only case left here. A case added to the variant needs its own branch above, or
  // x and y would be null.
  const auto* x = a.as<O::Failed>();
  const auto* y = b.as<O::Failed>();
  return textEqual(x->message, y->message) && x->canRetry == y->canRetry;
}

// --- Dialogs ---

SupportPrompt::Alert SupportPrompt::consentAlert() {
  Alert alert;
  alert.messageText = "Send your print log to Orvane support?";
  alert.informativeText =
      "Support gets the last 30 days of print jobs on this computer (time, printer, paper, result), the app and system "
      "versions, and your printer list. Labels themselves are never sent.";
  // "Send" has to stay first, since note() takes index 0 as consent.
  alert.buttons = {"Send", "Cancel"};
  alert.fieldPlaceholder = "What went wrong? (optional)";
  alert.fieldWidth = 300;
  alert.fieldHeight = 60;
  return alert;
}

SupportPrompt::Alert SupportPrompt::outcomeAlert(const SupportLogOutcome& outcome) {
  Alert alert;
  alert.messageText = outcome.title();
  alert.informativeText = outcome.detail();
  alert.warning = outcome.as<SupportLogOutcome::Failed>() != nullptr;
  if (outcome.canRetry())
    alert.buttons = {"Try Again", "Later"};
  else
    alert.buttons = {"OK"};
  return alert;
}

std::optional<std::string> SupportPrompt::note(std::size_t chosenButton, std::string fieldText) {
  // Nothing means the user declined. An empty field after "Send" is returned as an empty string,
  // so the two stay distinguishable.
  if (chosenButton != 0) return std::nullopt;
  return fieldText;
}

bool SupportPrompt::triedAgain(const SupportLogOutcome& outcome, std::size_t chosenButton) {
  // The index alone is not enough: the single "OK" button is also index 0.
  return outcome.canRetry() && chosenButton == 0;
}

// --- Sender ---

SupportLogSender::SupportLogSender(std::shared_ptr<Agent> agent, PrintAgentAPI api)
    : agent_(std::move(agent)), api_(std::move(api)) {}

std::shared_ptr<SupportLogSender> SupportLogSender::create(std::shared_ptr<Agent> agent, PrintAgentAPI api) {
  // The constructor is private, so make_shared cannot reach it. The agent is copied, not moved,
  // because it is still used below.
  std::shared_ptr<SupportLogSender> sender(new SupportLogSender(agent, std::move(api)));
  auto storeOf = [](const AgentStatus& status) -> std::optional<std::string> {
    if (const auto* paired = status.pairedValue()) return paired->storeName;
    return std::nullopt;
  };
  // A held submission belongs to the store it was made for: any change of store drops it,
  // a change of connection state alone does not.
  // The store seen last is shared: the agent calls a copy of the observer, so a capture changed
  // in the call would be lost.
  auto remembered = std::make_shared<std::optional<std::string>>(storeOf(agent->status()));
  // The sender owns the agent, so a strong pointer in the agent's observer would keep both alive
  // for good.
  agent->observeStatus([weak = std::weak_ptr<SupportLogSender>(sender), remembered, storeOf](const AgentStatus& status) {
    std::optional<std::string> now = storeOf(status);
    // Unpaired before and after counts as no change, and testing now first keeps an empty
    // remembered value from being dereferenced. Going from "A" to unpaired drops the submission;
    // "A" to "A" keeps it.
    const bool same = now.has_value() == remembered->has_value() && (!now || textEqual(*now, **remembered));
    if (!same)
      if (auto self = weak.lock()) self->pending_.reset();
    *remembered = std::move(now);
  });
  return sender;
}

std::string SupportLogSender::menuTitle() const {
  // Sending is tested first because pending_ stays filled while a held submission is being sent
  // again.
  if (isSending_) return "Sending Log to Support…";
  if (!pending_) return "Send Log to Support…";
  return "Finish Sending Log to Support…";
}

Task<SupportLogSubmission> SupportLogSender::snapshot(std::optional<std::string> note, std::string appVersion,
                                                      std::vector<PrintLogEntry> log, QueueReader queues) {
  co_return co_await onExecutor(agent_->executor(), snapshotHere(shared_from_this(), std::move(note),
                                                                 std::move(appVersion), std::move(log), std::move(queues)));
}

// Static with self by value, so that the coroutine's own frame keeps the sender alive across
// suspensions; a member coroutine would hold only a bare this.
Task<SupportLogSubmission> SupportLogSender::snapshotHere(std::shared_ptr<SupportLogSender> self,
                                                          std::optional<std::string> note, std::string appVersion,
                                                          std::vector<PrintLogEntry> log, QueueReader queues) {
  if (!queues) queues = [] { return CUPSPrinters::installedQueues(); };
  std::vector<CUPSQueue> found;
  try {
    // The read blocks, so offload takes it off the executor. An empty result leaves found empty,
    // just as an exception does.
    if (auto read = co_await offload(std::move(queues))) found = std::move(*read);
  } catch (...) {
    // CUPS out of reach (or the task cancelled): the log goes without printers.
  }
  // The system's own name: a prefix naming another system would mislead support.
  co_return SupportLogSubmission(SupportLogSubmission::UUID::random(), appVersion, operatingSystemVersionString(), note,
                                 ReportedPrinter::report(found), log);
}

Task<SupportLogOutcome> SupportLogSender::send(SupportLogSubmission submission) {
  co_return co_await onExecutor(agent_->executor(), sendHere(shared_from_this(), std::move(submission)));
}

Task<SupportLogOutcome> SupportLogSender::sendHere(std::shared_ptr<SupportLogSender> self,
                                                   SupportLogSubmission submission) {
  self->isSending_ = true;
  PrintAgentAPI api = self->api_;
  // The lambda gets its own copy of the submission, as the original may have to be held once the
  // upload ends.
  auto [failure, outcome] = co_await asTuple(self->agent_->authorized<SupportLogOutcome>(
      [api, submission](DeviceKey key) -> Task<SupportLogOutcome> { return api.sendSupportLog(submission, std::move(key)); }));
  // On failure the error supplies the outcome, so the dereferences below have a value in both
  // cases.
  if (failure) outcome.emplace(SupportLogOutcome::fromError(failure));
  // Held are retryable failures, partly sent logs that can be finished, and rate limited ones. A
  // sent log or a final failure clears whatever was held before.
  bool hold = outcome->canRetry() || outcome->as<SupportLogOutcome::RateLimited>() != nullptr;
  if (hold)
    self->pending_ = std::move(submission);
  else
    self->pending_.reset();
  // Nothing suspends between the upload's end and this line, so tasks on the executor see the flag
  // and pending_ change together.
  self->isSending_ = false;
  co_return std::move(*outcome);
}

}  // namespace orvane
