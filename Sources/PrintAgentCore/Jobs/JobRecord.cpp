/*
 * Turns a job's record into JSON and back, and compares records. A record starts from an offer in
 * the claiming phase; reading one back goes through the same constructor and then overwrites the
 * phase and the settling date. A phase is a variant whose index selects its name in one table, and
 * both directions of the JSON form depend on that order. Reading reports bad input by throwing
 * DecodingError, which lets the journal leave out a single damaged record and keep the rest.
 */
#include "PrintAgentCore/Jobs/JobRecord.hpp"

#include <array>

#include <chrono>
#include <limits>
#include <type_traits>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// The bounds handed to the integer readers are those of int32, the type the job number is cast to
// afterwards.
constexpr std::int64_t kMinCUPSJob = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxCUPSJob = std::numeric_limits<std::int32_t>::max();

// Dates are nanoseconds from 1970 in 64 bits: a date outside about 1677 to 2262 overflows when
// converted, and two dates more than 292 years apart overflow when subtracted (ages, pruning).
// No clock of this agent wrote a date outside 1970 to 2199, so a damaged journal gives an
// unreadable record, never a wrapped date.
static_assert(std::is_same_v<Date::duration, std::chrono::nanoseconds>);
// Checks the first four characters as a year before the full parse, so that an out-of-range date
// never reaches the conversion: "2199" goes on to parseISO8601, "2200" and "1969" give nullopt,
// and so does a text shorter than four characters or one starting with a sign.
std::optional<Date> readDate(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  int year = 0;
  for (char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  if (year < 1970 || year > 2199) return std::nullopt;
  return parseISO8601(text);
}

Date requireDate(const JSON& object, std::string_view key) {
  std::string text = json::requireString(object, key);
  auto date = readDate(text);
  if (!date) throw DecodingError("\"" + std::string(key) + "\": not a date: " + text);
  return *date;
}

// An absent text gives nullopt, but one that is present and unreadable throws: a damaged date must
// fail the record rather than pass for an unset one.
std::optional<Date> optionalDate(const JSON& object, std::string_view key) {
  auto text = json::optionalString(object, key);
  if (!text) return std::nullopt;
  auto date = readDate(*text);
  if (!date) throw DecodingError("\"" + std::string(key) + "\": not a date: " + *text);
  return date;
}

// A null member counts as missing. The reference points into `object`, which must outlive its use.
const JSON& requireMember(const JSON& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw DecodingError("\"" + std::string(key) + "\": missing");
  return *it;
}

}  // namespace

bool JobRecord::Phase::isSettled() const {
  // Finished does not count as settled. The journal prunes settled records only, so a result that
  // has not reached the reported phase is kept however old it is.
  return std::holds_alternative<Reported>(value) || std::holds_alternative<Dropped>(value);
}

std::optional<JobResult> JobRecord::Phase::result() const {
  if (const auto* finished = std::get_if<Finished>(&value)) return finished->result;
  if (const auto* reported = std::get_if<Reported>(&value)) return reported->result;
  return std::nullopt;
}

namespace {

// In the order of the phase's alternatives.
constexpr std::array<std::string_view, 6> kPhaseNames{"claiming", "claimed", "submitted", "finished", "reported", "dropped"};
// Catches a phase added without a name, but not a changed order: name() and fromJSON both rely on
// the positions.
static_assert(kPhaseNames.size() == std::variant_size_v<decltype(JobRecord::Phase::value)>);

}  // namespace

std::string_view JobRecord::Phase::name() const { return kPhaseNames[value.index()]; }

// The visitor returns a null payload for phases that carry no data, and the last line then writes
// the name alone. The others give an object, in which "_0" holds the result.
JSON JobRecord::Phase::toJSON() const {
  struct Payload {
    JSON operator()(const Claiming&) const { return nullptr; }
    JSON operator()(const Claimed&) const { return nullptr; }
    JSON operator()(const Submitted& s) const { return JSON{{"cupsJob", s.cupsJob}, {"at", iso8601(s.at)}}; }
    JSON operator()(const Finished& f) const {
      JSON payload = {{"_0", f.result.toJSON()}};
      // Left out when unset, which fromJSON reads back as nullopt through optionalInt.
      if (f.cupsJob) payload["cupsJob"] = *f.cupsJob;
      return payload;
    }
    JSON operator()(const Reported& r) const { return JSON{{"_0", r.result.toJSON()}}; }
    JSON operator()(const Dropped&) const { return nullptr; }
  };
  JSON payload = std::visit(Payload{}, value);
  return payload.is_null() ? json::writeEnum(std::string(name())) : json::writeEnum(std::string(name()), std::move(payload));
}

JobRecord::Phase JobRecord::Phase::fromJSON(const JSON& value) {
  // The index is a position in kPhaseNames, so the case numbers below must follow that table: 2 is
  // "submitted", 4 is "reported".
  auto [index, payload] = json::readEnum(value, kPhaseNames);
  switch (index) {
    case 0:
      return claiming();
    case 1:
      return claimed();
    case 2: {
      auto cupsJob = json::requireInt(payload, "cupsJob", kMinCUPSJob, kMaxCUPSJob);
      return submitted(static_cast<std::int32_t>(cupsJob), requireDate(payload, "at"));
    }
    case 3: {
      JobResult result = JobResult::fromJSON(requireMember(payload, "_0"));
      auto cupsJob = json::optionalInt(payload, "cupsJob", kMinCUPSJob, kMaxCUPSJob);
      return finished(std::move(result), cupsJob ? std::optional<std::int32_t>(static_cast<std::int32_t>(*cupsJob))
                                                 : std::nullopt);
    }
    case 4:
      return reported(JobResult::fromJSON(requireMember(payload, "_0")));
    // Index 5, "dropped". A name added to the end of the table would land here too until it had a
    // case of its own.
    default:
      return dropped();
  }
}

bool operator==(const JobRecord::Phase& a, const JobRecord::Phase& b) {
  using P = JobRecord::Phase;
  // Settles that both hold the same alternative, so the std::get calls on b below cannot throw.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* x = std::get_if<P::Submitted>(&a.value)) {
    const auto& y = std::get<P::Submitted>(b.value);
    return x->cupsJob == y.cupsJob && x->at == y.at;
  }
  if (const auto* x = std::get_if<P::Finished>(&a.value)) {
    const auto& y = std::get<P::Finished>(b.value);
    return x->result == y.result && x->cupsJob == y.cupsJob;
  }
  if (const auto* x = std::get_if<P::Reported>(&a.value)) return x->result == std::get<P::Reported>(b.value).result;
  // Claiming, claimed and dropped have no payload to compare; the same index is enough.
  return true;
}

JobRecord::JobRecord(const JobOffer& offer, Date receivedAt)
    : id(offer.id),
      queue(offer.printer.queue),
      printerName(offer.printer.name),
      paper(offer.paper),
      receivedAt(receivedAt),
      phase(Phase::claiming()) {}

std::string JobRecord::cupsTitle() const { return "Labelcrest label [" + id + "]"; }

JSON JobRecord::toJSON() const {
  JSON out = {{"id", id},
              {"queue", queue},
              {"printerName", printerName},
              {"paper", paper.toJSON()},
              {"receivedAt", iso8601(receivedAt)},
              {"phase", phase.toJSON()}};
  if (settledAt) out["settledAt"] = iso8601(*settledAt);
  return out;
}

// Builds an offer from the stored fields to reuse the constructor, whose claiming phase is only a
// placeholder until the stored phase replaces it. The first missing or malformed field throws, so
// no half-read record is returned.
JobRecord JobRecord::fromJSON(const JSON& value) {
  if (!value.is_object()) throw DecodingError("Expected an object");
  JobOffer offer{json::requireString(value, "id"),
                 {json::requireString(value, "queue"), json::requireString(value, "printerName")},
                 PaperChoice::fromJSON(requireMember(value, "paper"))};
  JobRecord record(offer, requireDate(value, "receivedAt"));
  record.phase = Phase::fromJSON(requireMember(value, "phase"));
  record.settledAt = optionalDate(value, "settledAt");
  return record;
}

bool operator==(const JobRecord& a, const JobRecord& b) {
  // Texts match by canonical equivalence, not by bytes: an e with a combining acute accent equals
  // the single precomposed letter.
  return textEqual(a.id, b.id) && textEqual(a.queue, b.queue) && textEqual(a.printerName, b.printerName) &&
         a.paper == b.paper && a.receivedAt == b.receivedAt && a.phase == b.phase && a.settledAt == b.settledAt;
}

}  // namespace orvane
