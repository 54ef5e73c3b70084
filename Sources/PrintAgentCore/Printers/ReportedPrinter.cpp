/*
 * Builds the printer list from CUPS queues and writes it as JSON. report() picks the queues, and
 * the constructor turns each into a printer, cleaning its free texts and converting sizes from
 * hundredths of a millimetre to millimetres. Names that CUPS must recognise again, of queues and
 * papers, are left out when unfit and never shortened, whereas display texts are capped. Equality
 * compares texts with textEqual, not byte by byte.
 */
#include "PrintAgentCore/Printers/ReportedPrinter.hpp"

#include <unordered_set>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || textEqual(*a, *b);
}

// Trimmed of white space, line breaks and byte-order marks, capped; nothing when blank.
std::optional<std::string> fitted(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = trimmed(*text);
  // White space and byte-order marks can alternate, so one pass is not enough: for mark, space,
  // mark, "A" the first pass removes a mark and the space, the second the other mark. Every pass
  // that changes something shortens the text, so the loop ends.
  for (;;) {
    std::string_view v(s);
    bool changed = false;
    while (v.starts_with(kByteOrderMark)) v.remove_prefix(kByteOrderMark.size()), changed = true;
    while (v.ends_with(kByteOrderMark)) v.remove_suffix(kByteOrderMark.size()), changed = true;
    if (!changed) break;
    s = trimmed(v);
  }
  // Tested only after the stripping, so a text made up of nothing but spaces and marks counts as
  // absent.
  if (s.empty()) return std::nullopt;
  return utf16Prefix(s, ReportedPrinter::kMaxTextLength);
}

OrderedJSON orNull(const std::optional<double>& v) { return v ? OrderedJSON(*v) : OrderedJSON(nullptr); }
OrderedJSON orNull(const std::optional<std::string>& v) { return v ? OrderedJSON(*v) : OrderedJSON(nullptr); }

std::vector<ReportedPrinter::Paper> papersOf(const std::vector<CUPSQueue::Media>& media) {
  std::vector<ReportedPrinter::Paper> papers;
  for (const CUPSQueue::Media& m : media) {
    // Counts papers kept, so skipped and repeated ones do not use up the limit.
    if (papers.size() >= ReportedPrinter::kMaxPapers) break;
    // The name goes back to CUPS in a job's options, so it is never cut; the repair only
    // keeps the request body encodable.
    std::string name = repairedUTF8(m.name);
    // Measured after the repair, since the repaired name is the one sent and the limit is in
    // UTF-16 units, not bytes.
    std::size_t units = utf16Length(name);
    if (units < 1 || units > static_cast<std::size_t>(ReportedPrinter::kMaxPaperNameLength)) continue;
    bool seen = false;
    // A linear search, because textEqual can match names whose bytes differ, which a set of plain
    // strings would miss. The cap on papers bounds the cost. The first of equal names wins.
    for (const ReportedPrinter::Paper& p : papers)
      if (textEqual(p.name, name)) {
        seen = true;
        break;
      }
    if (seen) continue;
    ReportedPrinter::Paper paper;
    paper.name = std::move(name);
    // Hundredths of a millimetre become millimetres: 21000 by 29700 gives 210 by 297. Without a
    // size both sides stay absent and are sent as null.
    if (m.size) {
      paper.widthMm = static_cast<double>(m.size->width) / 100;
      paper.heightMm = static_cast<double>(m.size->length) / 100;
    }
    paper.displayName = fitted(m.displayName);
    papers.push_back(std::move(paper));
  }
  return papers;
}

}  // namespace

std::string_view ReportedPrinter::rawValue(State state) { return state == State::offline ? "offline" : "online"; }

ReportedPrinter::ReportedPrinter(const CUPSQueue& q) : queue(q.name), airPrint(q.isAirPrint) {
  // A blank description falls back to the queue name, so the printer always has something to show.
  name = fitted(q.info).value_or(q.name);
  // Matched as a prefix because CUPS may append a severity, as in "offline-report-warning". One
  // such reason is enough; without it the printer counts as online.
  for (const std::string& reason : q.stateReasons)
    if (reason.starts_with("offline-report")) {
      state = State::offline;
      break;
    }
  papers = papersOf(q.media);
  if (q.customSizes)
    customSize = CustomSizeRange{static_cast<double>(q.customSizes->width.lower) / 100,
                                 static_cast<double>(q.customSizes->width.upper) / 100,
                                 static_cast<double>(q.customSizes->length.lower) / 100,
                                 static_cast<double>(q.customSizes->length.upper) / 100};
  driver = fitted(q.makeAndModel);
}

bool ReportedPrinter::matchesQueuePattern(std::string_view name) {
  // Counts bytes, which equals characters here because the loop below accepts ASCII only.
  if (name.empty() || name.size() > 127) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::vector<ReportedPrinter> ReportedPrinter::report(const std::vector<CUPSQueue>& queues) {
  std::vector<ReportedPrinter> printers;
  // Names that pass the pattern are ASCII, so byte equality is canonical equivalence here.
  std::unordered_set<std::string> seen;
  for (const CUPSQueue& q : queues) {
    if (printers.size() >= kMaxPrinters) break;
    // The pattern is tested first, so rejected names never enter the set. insert() reports false
    // for a name already there, which drops later queues of the same name.
    if (!matchesQueuePattern(q.name) || !seen.insert(q.name).second) continue;
    printers.emplace_back(q);
  }
  return printers;
}

OrderedJSON ReportedPrinter::Paper::toJSON() const {
  OrderedJSON out = OrderedJSON::object();
  out["name"] = name;
  out["widthMm"] = orNull(widthMm);
  out["heightMm"] = orNull(heightMm);
  out["displayName"] = orNull(displayName);
  return out;
}

OrderedJSON ReportedPrinter::CustomSizeRange::toJSON() const {
  OrderedJSON out = OrderedJSON::object();
  out["minWidthMm"] = minWidthMm;
  out["maxWidthMm"] = maxWidthMm;
  out["minHeightMm"] = minHeightMm;
  out["maxHeightMm"] = maxHeightMm;
  return out;
}

// OrderedJSON keeps insertion order, so the order of these assignments is the order of the keys
// sent.
OrderedJSON ReportedPrinter::toJSON() const {
  OrderedJSON out = OrderedJSON::object();
  out["queue"] = queue;
  out["name"] = name;
  out["state"] = std::string(rawValue(state));
  out["airPrint"] = airPrint;
  OrderedJSON list = OrderedJSON::array();
  for (const Paper& p : papers) list.push_back(p.toJSON());
  out["papers"] = std::move(list);
  out["customSize"] = customSize ? customSize->toJSON() : OrderedJSON(nullptr);
  out["driver"] = orNull(driver);
  return out;
}

bool operator==(const ReportedPrinter::Paper& a, const ReportedPrinter::Paper& b) {
  return textEqual(a.name, b.name) && a.widthMm == b.widthMm && a.heightMm == b.heightMm &&
         optionalTextEqual(a.displayName, b.displayName);
}

// Papers are compared in sequence: the same papers in another order make the printers unequal.
bool operator==(const ReportedPrinter& a, const ReportedPrinter& b) {
  return textEqual(a.queue, b.queue) && textEqual(a.name, b.name) && a.state == b.state && a.airPrint == b.airPrint &&
         a.papers == b.papers && a.customSize == b.customSize && optionalTextEqual(a.driver, b.driver);
}

}  // namespace orvane
