/*
 * Turns a printer's stopped flag, state reasons and message into at most one problem to show, and
 * maps conditions to and from their raw texts. Each reason first loses its severity suffix or is
 * dropped. What remains is matched against a fixed table, then the paused state is considered, and
 * only then the free-text message.
 */
#include "PrintAgentCore/CUPS/PrinterCondition.hpp"

#include <array>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// Read in both directions, so each condition and each text may appear in one row only.
constexpr std::array<std::pair<PrinterCondition, std::string_view>, 6> kRawValues = {{
    {PrinterCondition::offline, "offline"},
    {PrinterCondition::outOfPaper, "out_of_paper"},
    {PrinterCondition::paperJam, "paper_jam"},
    {PrinterCondition::coverOpen, "cover_open"},
    {PrinterCondition::outOfInk, "out_of_ink"},
    {PrinterCondition::paused, "paused"},
}};

// `reason` is compared after the severity suffix is cut, so a row written with "-error" would
// never match.
struct ReasonRow {
  std::string_view reason;
  PrinterCondition condition;
  std::string_view text;
};

// Read from the top: the first row naming any remaining reason wins.
constexpr std::array<ReasonRow, 9> kReasonTable = {{
    {"offline", PrinterCondition::offline, "The printer is off or not connected."},
    {"connecting-to-device", PrinterCondition::offline, "CUPS can\u2019t reach the printer. Make sure it\u2019s on and connected."},
    {"media-empty", PrinterCondition::outOfPaper, "The printer is out of paper or labels."},
    {"media-needed", PrinterCondition::outOfPaper, "The printer is out of paper or labels."},
    {"media-jam", PrinterCondition::paperJam, "Paper or labels are jammed in the printer."},
    {"cover-open", PrinterCondition::coverOpen, "The printer\u2019s cover is open."},
    {"door-open", PrinterCondition::coverOpen, "The printer\u2019s door is open."},
    {"marker-supply-empty", PrinterCondition::outOfInk, "The printer is out of ink or toner."},
    {"toner-empty", PrinterCondition::outOfInk, "The printer is out of toner."},
}};

constexpr std::string_view kPausedText = "The printer is paused in CUPS (Settings > Printers).";

// The length test must come first: with a shorter `s` the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view rawValue(PrinterCondition condition) {
  for (auto& [c, raw] : kRawValues)
    if (c == condition) return raw;
  return "";
}

std::optional<PrinterCondition> printerConditionFromRaw(std::string_view raw) {
  for (auto& [c, text] : kRawValues)
    if (text == raw) return c;
  return std::nullopt;
}

bool operator==(const PrinterProblem& a, const PrinterProblem& b) {
  return a.condition == b.condition && textEqual(a.text, b.text);
}

std::optional<PrinterProblem> describePrinterProblem(bool stopped, const std::vector<std::string>& reasons,
                                                     const std::optional<std::string>& message) {
  std::vector<std::string> remaining;
  for (const std::string& reason : reasons) {
    // Reports and warnings don't stop printing and are dropped, except "offline-report", which
    // goes on as "offline". "media-empty-warning" vanishes, while "media-empty-error" becomes
    // "media-empty".
    if (reason != "offline-report" && (endsWith(reason, "-report") || endsWith(reason, "-warning"))) continue;
    std::string r = reason;
    if (endsWith(r, "-error"))
      r.resize(r.size() - 6);
    else if (endsWith(r, "-report"))
      r.resize(r.size() - 7);
    remaining.push_back(std::move(r));
  }
  // The table is the outer loop, so its order decides, not the order of the reasons: "toner-empty"
  // followed by "media-jam-error" gives paperJam.
  for (const ReasonRow& row : kReasonTable)
    for (const std::string& r : remaining)
      if (r == row.reason) return PrinterProblem{row.condition, std::string(row.text)};
  bool pausedReason = false;
  for (const std::string& r : remaining)
    if (r == "paused") pausedReason = true;
  // Comes after the table so that a queue stopped by an empty tray is reported as out of paper,
  // not as paused.
  if (stopped || pausedReason) return PrinterProblem{PrinterCondition::paused, std::string(kPausedText)};
  // The phrases are sought in a lowercased copy, but the problem carries the message as it was
  // received.
  if (message) {
    std::string lower = asciiLowercased(*message);
    for (std::string_view phrase : {"not responding", "unable to connect", "offline"})
      if (lower.find(phrase) != std::string::npos) return PrinterProblem{PrinterCondition::offline, *message};
  }
  return std::nullopt;
}

}  // namespace orvane
