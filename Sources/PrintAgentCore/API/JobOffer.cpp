/*
 * Turns print jobs into typed values from two JSON forms: the poll's wire form, which is only read
 * here, and the enumeration form, which PaperChoice and JobResult both write and read back. A poll
 * answer goes from JobOffers::fromJSON through JobOffer::fromJSON to wirePaper, and a
 * DecodingError thrown for one offer costs that offer, not the list. Decoding does not check the
 * shape of an ID; matchesIDPattern is a separate call.
 */
#include "PrintAgentCore/API/JobOffer.hpp"

#include <regex>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// These tags are the keys of the stored form, so renaming one makes values already written
// unreadable.
constexpr const char* kNamed = "named";
constexpr const char* kTemplateSize = "templateSize";
constexpr const char* kPrinterDefault = "printerDefault";
constexpr const char* kDone = "done";
constexpr const char* kFailed = "failed";

// The paper as the poll sends it: null, {"kind":"named","name":…} or {"kind":"template"}.
PaperChoice wirePaper(const JSON& paper) {
  if (paper.is_null()) return PaperChoice::printerDefault();
  if (!paper.is_object()) throw DecodingError("\"paper\": expected an object or null");
  std::string kind = json::requireString(paper, "kind");
  if (kind == "named") return PaperChoice::named(json::requireString(paper, "name"));
  if (kind == "template") return PaperChoice::templateSize();
  // An unknown kind fails the offer instead of falling back to the printer's default paper.
  throw DecodingError("Unknown paper kind " + kind);
}

}  // namespace

std::optional<std::string> PaperChoice::logName() const {
  if (const auto* named = std::get_if<Named>(&value)) return named->name;
  if (std::holds_alternative<TemplateSize>(value)) return std::string("template size");
  return std::nullopt;
}

JSON PaperChoice::toJSON() const {
  if (const auto* named = std::get_if<Named>(&value)) return json::writeEnum(kNamed, JSON{{"_0", named->name}});
  if (std::holds_alternative<TemplateSize>(value)) return json::writeEnum(kTemplateSize);
  return json::writeEnum(kPrinterDefault);
}

PaperChoice PaperChoice::fromJSON(const JSON& value) {
  // The index follows the order of this list, so the cases below must change with it:
  // {"templateSize":{}} gives 1.
  auto [index, payload] = json::readEnum(value, {kNamed, kTemplateSize, kPrinterDefault});
  switch (index) {
    case 0:
      return named(json::requireString(payload, "_0"));
    case 1:
      return templateSize();
    default:
      return printerDefault();
  }
}

bool operator==(const PaperChoice& a, const PaperChoice& b) {
  if (a.value.index() != b.value.index()) return false;
  const auto* x = std::get_if<PaperChoice::Named>(&a.value);
  const auto* y = std::get_if<PaperChoice::Named>(&b.value);
  // Both sides hold the same alternative here, so x and y are both set or both null; without
  // names, equal kinds are enough.
  return !x || textEqual(x->name, y->name);
}

const std::string* JobResult::failureMessage() const {
  const auto* failed = std::get_if<Failed>(&value);
  return failed ? &failed->message : nullptr;
}

JSON JobResult::toJSON() const {
  if (const std::string* message = failureMessage()) return json::writeEnum(kFailed, JSON{{"_0", *message}});
  return json::writeEnum(kDone);
}

JobResult JobResult::fromJSON(const JSON& value) {
  auto [index, payload] = json::readEnum(value, {kDone, kFailed});
  if (index == 0) return done();
  return failed(json::requireString(payload, "_0"));
}

bool operator==(const JobResult& a, const JobResult& b) {
  if (a.value.index() != b.value.index()) return false;
  const std::string* x = a.failureMessage();
  const std::string* y = b.failureMessage();
  return !x || textEqual(*x, *y);
}

bool operator==(const JobOffer::Printer& a, const JobOffer::Printer& b) {
  return textEqual(a.queue, b.queue) && textEqual(a.name, b.name);
}

bool JobOffer::matchesIDPattern(std::string_view id) {
  // Built on first use; the static's initialisation is thread-safe. regex_match covers the
  // whole text, so neither a trailing newline nor a leading blank slips through.
  static const std::regex pattern("paj_[0-9a-fA-F-]{36}", std::regex::ECMAScript | std::regex::optimize);
  // The prefix and 36 more characters make 40 in all. Hyphens may stand anywhere among the 36, so
  // this checks length and alphabet, not grouping.
  return std::regex_match(id.begin(), id.end(), pattern);
}

JobOffer JobOffer::fromJSON(const JSON& value) {
  if (!value.is_object()) throw DecodingError("Expected an object");
  JobOffer offer;
  offer.id = json::requireString(value, "id");
  const JSON& printer = json::requireObject(value, "printer");
  offer.printer.queue = json::requireString(printer, "queue");
  offer.printer.name = json::requireString(printer, "name");
  auto paper = value.find("paper");
  // A missing key is an error, while an explicit null goes on to wirePaper and means the printer's
  // default.
  if (paper == value.end()) throw DecodingError("\"paper\": missing");
  offer.paper = wirePaper(*paper);
  return offer;
}

bool operator==(const JobOffer& a, const JobOffer& b) {
  return textEqual(a.id, b.id) && a.printer == b.printer && a.paper == b.paper;
}

JobOffers JobOffers::fromJSON(const JSON& value) {
  if (!value.is_object()) throw DecodingError("Expected an object");
  auto jobs = value.find("jobs");
  // Without a list the whole answer fails; an empty list is valid and leaves isEmpty() true.
  if (jobs == value.end() || !jobs->is_array()) throw DecodingError("\"jobs\": expected a list");
  JobOffers answer;
  for (const JSON& element : *jobs) {
    try {
      answer.offers.push_back(JobOffer::fromJSON(element));
    } catch (const DecodingError&) {
      // A bad element is counted and skipped, so its neighbours survive in order: three elements
      // with a broken second give two offers and unreadable 1.
      ++answer.unreadable;
    } catch (const JSON::exception&) {
      ++answer.unreadable;
    }
  }
  return answer;
}

}  // namespace orvane
