/*
 * Turns the journal's job records into rows for the print log, newest first. JobJournal::printLog
 * picks the recent records, sorts them and builds a row from each, whose outcome and message
 * follow from the phase the job has reached. Rows also convert to JSON and back, with outcomes
 * written as fixed words. Texts taken from a record are capped while the row is built, not when it
 * is read back.
 */
#include "PrintAgentCore/Support/PrintLog.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// Indexed by the numeric value of Outcome in both directions, so the order here must match the
// order of the enumerators.
constexpr std::array<std::string_view, 5> kOutcomeTexts = {"done", "failed", "cancelled", "expired", "unknown"};

constexpr const char* kInProgress = "Still in progress.";
constexpr const char* kDropped = "Not printed: the job expired or was cancelled before this computer could take it.";

bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || textEqual(*a, *b);
}

// A job without a failure message counts as done and leaves the row's message as it was, absent
// for a new row.
void setOutcome(PrintLogEntry& entry, const JobResult& result) {
  if (const std::string* failure = result.failureMessage()) {
    entry.outcome = PrintLogEntry::Outcome::failed;
    entry.message = utf16Prefix(*failure, PrintLogEntry::kMaxMessageLength);
  } else {
    entry.outcome = PrintLogEntry::Outcome::done;
  }
}

}  // namespace

std::string_view PrintLogEntry::rawValue(Outcome outcome) { return kOutcomeTexts.at(static_cast<std::size_t>(outcome)); }

std::optional<PrintLogEntry::Outcome> PrintLogEntry::outcomeFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kOutcomeTexts.size(); ++i)
    if (kOutcomeTexts[i] == raw) return static_cast<Outcome>(i);
  return std::nullopt;
}

PrintLogEntry::PrintLogEntry(const JobRecord& record)
    : at(iso8601(record.receivedAt)),
      printerName(utf16Prefix(record.printerName, kMaxPrinterNameLength)),
      jobId(record.id) {
  // Only a named paper or the template size fills this field; for any other choice it stays absent
  // and is written as null.
  if (const auto* named = std::get_if<PaperChoice::Named>(&record.paper.value))
    paper = utf16Prefix(named->name, kMaxPaperLength);
  else if (std::holds_alternative<PaperChoice::TemplateSize>(record.paper.value))
    paper = "template size";

  using P = JobRecord::Phase;
  const auto& phase = record.phase.value;
  if (const auto* finished = std::get_if<P::Finished>(&phase)) {
    setOutcome(*this, finished->result);
  } else if (const auto* reported = std::get_if<P::Reported>(&phase)) {
    // Finished and reported jobs give the same row: whether the server has been told makes no
    // difference to the log.
    setOutcome(*this, reported->result);
  } else if (std::holds_alternative<P::Dropped>(phase)) {
    // Expired jobs land here too. The phase does not tell the causes apart, so the message names
    // both.
    outcome = Outcome::cancelled;
    message = kDropped;
  } else {
    // Every remaining phase counts as not yet decided, including one added later without a branch
    // of its own.
    outcome = Outcome::unknown;
    message = kInProgress;
  }
}

OrderedJSON PrintLogEntry::toJSON() const {
  OrderedJSON out = OrderedJSON::object();
  out["at"] = at;
  out["printerName"] = printerName;
  // Absent values are written as null instead of being left out, so each row has the same keys.
  out["paper"] = paper ? OrderedJSON(*paper) : OrderedJSON(nullptr);
  out["outcome"] = std::string(rawValue(outcome));
  out["message"] = message ? OrderedJSON(*message) : OrderedJSON(nullptr);
  out["jobId"] = jobId;
  return out;
}

PrintLogEntry PrintLogEntry::fromJSON(const JSON& value) {
  if (!value.is_object()) throw DecodingError("A print-log row must be an object.");
  PrintLogEntry entry;
  entry.at = json::requireString(value, "at");
  entry.printerName = json::requireString(value, "printerName");
  entry.paper = json::optionalString(value, "paper");
  std::string outcome = json::requireString(value, "outcome");
  auto parsed = outcomeFromRaw(outcome);
  // An unknown word rejects the row instead of being read as the outcome "unknown", which has a
  // meaning of its own.
  if (!parsed) throw DecodingError("Unknown print-log outcome " + outcome);
  entry.outcome = *parsed;
  entry.message = json::optionalString(value, "message");
  entry.jobId = json::requireString(value, "jobId");
  return entry;
}

bool operator==(const PrintLogEntry& a, const PrintLogEntry& b) {
  return textEqual(a.at, b.at) && textEqual(a.printerName, b.printerName) && optionalTextEqual(a.paper, b.paper) &&
         a.outcome == b.outcome && optionalTextEqual(a.message, b.message) && textEqual(a.jobId, b.jobId);
}

std::vector<PrintLogEntry> JobJournal::printLog(Date now) const {
  // Straight from memory: the menu rebuilds this every time it opens.
  std::vector<const JobRecord*> kept;
  // Pointers spare copying records just to sort them. They point into records_, which must not
  // change until the rows are built.
  kept.reserve(records_.size());
  const auto window = std::chrono::seconds(PrintLogEntry::kWindowSeconds);
  // A record exactly as old as the window is already out. One dated after `now`, as when the clock
  // was set back, has a negative age and stays in.
  for (const auto& [id, record] : records_)
    if (now - record.receivedAt < window) kept.push_back(&record);
  // Newest first; records received at the same instant keep the order in which records_ yields
  // them.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const JobRecord* a, const JobRecord* b) { return a->receivedAt > b->receivedAt; });
  std::vector<PrintLogEntry> rows;
  rows.reserve(kept.size());
  for (const JobRecord* record : kept) rows.emplace_back(*record);
  return rows;
}

}  // namespace orvane
