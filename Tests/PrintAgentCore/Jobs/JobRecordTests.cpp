/*
 * Pins how a job record is built from an offer, compared, and turned into JSON and back. Most
 * tests start from one sample record received at a fixed time and change a single thing about it.
 * The reading tests mostly swap one member of that record's written form, so that a case passes or
 * fails on that member. Together they fix both sides of the format: what a reader tolerates, and
 * what makes a whole record unreadable with a DecodingError.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "PrintAgentCore/Jobs/JobRecord.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Phase = JobRecord::Phase;

// A whole second, because the written form has no smaller unit: a fraction here would make the
// round-trip comparisons fail. The result is dereferenced unchecked, so the text must be one that
// parseISO8601 accepts.
const Date kReceived = *parseISO8601("2024-03-01T10:00:00Z");

JobRecord makeRecord(std::string id = "paj_0f8fad5b-d9cb-469f-a165-70867728950e",
                     PaperChoice paper = PaperChoice::named("4x6")) {
  return JobRecord(JobOffer{std::move(id), {"Zebra_ZD421", "Zebra at the desk"}, std::move(paper)}, kReceived);
}

// Goes through text rather than handing the JSON value straight over, so number types and
// non-ASCII messages are tested as they would come back from a file.
JobRecord roundTrip(const JobRecord& record) { return JobRecord::fromJSON(json::parse(record.toJSON().dump())); }

TEST(JobRecord, NewRecordFromOffer) {
  JobRecord record = makeRecord("abc", PaperChoice::templateSize());
  EXPECT_EQ(record.id, "abc");
  EXPECT_EQ(record.queue, "Zebra_ZD421");
  EXPECT_EQ(record.printerName, "Zebra at the desk");
  EXPECT_EQ(record.paper, PaperChoice::templateSize());
  EXPECT_EQ(record.receivedAt, kReceived);
  EXPECT_EQ(record.phase, Phase::claiming());
  EXPECT_FALSE(record.settledAt);
  EXPECT_FALSE(record.isSettled());
  EXPECT_FALSE(record.result());
  EXPECT_EQ(record.cupsTitle(), "Labelcrest label [abc]");
}

// Having a result and being settled are separate. A finished job has its result but is still open
// until it is reported, while a dropped job is settled and has no result.
TEST(JobRecord, SettledAndResultPerPhase) {
  struct Case {
    Phase phase;
    bool settled;
    std::optional<JobResult> result;
  };
  const Date at = kReceived + 5s;
  const Case cases[] = {
      {Phase::claiming(), false, std::nullopt},
      {Phase::claimed(), false, std::nullopt},
      {Phase::submitted(12, at), false, std::nullopt},
      {Phase::finished(JobResult::failed("X"), std::nullopt), false, JobResult::failed("X")},
      {Phase::finished(JobResult::done(), 12), false, JobResult::done()},
      {Phase::reported(JobResult::done()), true, JobResult::done()},
      {Phase::reported(JobResult::failed("X")), true, JobResult::failed("X")},
      {Phase::dropped(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase.toJSON().dump());
    EXPECT_EQ(c.phase.isSettled(), c.settled);
    EXPECT_EQ(c.phase.result(), c.result);
  }
}

TEST(JobRecord, EveryPhaseRoundTrips) {
  // The two submitted numbers are the ends of the 32-bit signed range. The lower one is written as
  // a subtraction because 2147483648 does not fit an int, so its negation would have a wider type.
  // The curly quotes, ellipsis and middle dot take several bytes in UTF-8 and must survive
  // unchanged.
  const Phase phases[] = {
      Phase::claiming(),
      Phase::claimed(),
      Phase::submitted(2147483647, kReceived + 3s),
      Phase::submitted(-2147483647 - 1, kReceived),
      Phase::finished(JobResult::done(), 77),
      Phase::finished(JobResult::failed("The printer “Zebra” is out of labels…"), std::nullopt),
      Phase::reported(JobResult::done()),
      Phase::reported(JobResult::failed("Cancelled · 50% done")),
      Phase::dropped(),
  };
  for (const Phase& phase : phases) {
    JobRecord record = makeRecord();
    record.phase = phase;
    // Sets the time just for settled phases, so the loop covers records both with and without a
    // settledAt member.
    if (phase.isSettled()) record.settledAt = kReceived + 60s;
    SCOPED_TRACE(record.toJSON().dump());
    EXPECT_EQ(roundTrip(record), record);
  }
  for (const PaperChoice& paper : {PaperChoice::named("A6"), PaperChoice::templateSize(), PaperChoice::printerDefault()})
    EXPECT_EQ(roundTrip(makeRecord("x", paper)), makeRecord("x", paper));
}

TEST(JobRecord, WrittenForm) {
  JobRecord record = makeRecord("abc", PaperChoice::printerDefault());
  record.phase = Phase::finished(JobResult::failed("m"), std::nullopt);
  // An absent settledAt or cupsJob is left out of the object, not written as null.
  EXPECT_EQ(record.toJSON(), json::parse(R"({"id":"abc","queue":"Zebra_ZD421","printerName":"Zebra at the desk",
      "paper":{"printerDefault":{}},"receivedAt":"2024-03-01T10:00:00Z","phase":{"finished":{"_0":{"failed":{"_0":"m"}}}}})"));

  record.phase = Phase::finished(JobResult::done(), 9);
  // The time is written whenever it is set; the phase here is only finished, which does not count
  // as settled.
  record.settledAt = kReceived + 1s;
  JSON json = record.toJSON();
  EXPECT_EQ(json["phase"], json::parse(R"({"finished":{"_0":{"done":{}},"cupsJob":9}})"));
  // Needed beside the comparison above, because JSON equality takes 9 and 9.0 for the same number.
  EXPECT_TRUE(json["phase"]["finished"]["cupsJob"].is_number_integer());
  EXPECT_EQ(json["settledAt"], "2024-03-01T10:00:01Z");

  record.phase = Phase::submitted(5, kReceived + 2s);
  EXPECT_EQ(record.toJSON()["phase"], json::parse(R"({"submitted":{"cupsJob":5,"at":"2024-03-01T10:00:02Z"}})"));
}

TEST(JobRecord, FractionOfASecondIsNotWritten) {
  JobRecord record = makeRecord();
  // The fraction is cut off, not rounded: 999 ms after 10:00:00 comes back as 10:00:00, where
  // rounding would give 10:00:01. A record in memory can therefore differ from its own saved copy.
  record.receivedAt = kReceived + 250ms;
  record.phase = Phase::submitted(3, kReceived + 999ms);
  JobRecord back = roundTrip(record);
  EXPECT_NE(back, record);
  EXPECT_EQ(back.receivedAt, kReceived);
  EXPECT_EQ(back.phase, Phase::submitted(3, kReceived));
  EXPECT_EQ(record.toJSON()["receivedAt"], "2024-03-01T10:00:00Z");
}

// A valid record's JSON with one member replaced (or removed when `value` is empty).
std::string withMember(const std::string& key, const std::string& value) {
  // The value is JSON text, so a string needs its own quotes and "null" stands for a JSON null. A
  // key that the record lacks is added, which is how settledAt and unknownKey get in.
  JSON json = makeRecord().toJSON();
  if (value.empty())
    json.erase(key);
  else
    json[key] = json::parse(value);
  return json.dump();
}

TEST(JobRecord, LenientReads) {
  struct Case {
    std::string json;
    Phase phase;
    std::optional<Date> settledAt;
  };
  // Unknown keys are ignored beside the phase name, inside its payload and at the top level, and a
  // null optional reads as absent. A settledAt is accepted even on a phase that is not settled.
  const Case cases[] = {
      {withMember("phase", R"({"claimed":{},"note":1})"), Phase::claimed(), std::nullopt},
      {withMember("phase", R"({"claiming":{"extra":[1,2]}})"), Phase::claiming(), std::nullopt},
      {withMember("phase", R"({"finished":{"_0":{"done":{}},"cupsJob":null}})"), Phase::finished(JobResult::done(), std::nullopt),
       std::nullopt},
      {withMember("phase", R"({"submitted":{"cupsJob":2147483647,"at":"2024-03-01T10:00:00Z"}})"),
       Phase::submitted(2147483647, kReceived), std::nullopt},
      {withMember("settledAt", "null"), Phase::claiming(), std::nullopt},
      {withMember("unknownKey", R"({"a":1})"), Phase::claiming(), std::nullopt},
      {withMember("settledAt", R"("2024-03-02T00:00:00Z")"), Phase::claiming(), *parseISO8601("2024-03-02T00:00:00Z")},
      {withMember("settledAt", R"("2199-12-31T23:59:59Z")"), Phase::claiming(), *parseISO8601("2199-12-31T23:59:59Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    JobRecord record = JobRecord::fromJSON(json::parse(c.json));
    EXPECT_EQ(record.phase, c.phase);
    EXPECT_EQ(record.settledAt, c.settledAt);
  }
}

TEST(JobRecord, UnreadableRecords) {
  // The phase must be an object with exactly one known name whose payload is an object. Job
  // numbers one past either end of the 32-bit range are refused, not wrapped: 4294967296 would
  // turn into 0 if it were narrowed. Dates need the plain form ending in Z, with no offset or
  // fraction, and must exist, which 30 February does not.
  const std::string cases[] = {
      withMember("phase", R"({"claiming":{},"claimed":{}})"),
      withMember("phase", R"({"paused":{}})"),
      withMember("phase", R"({})"),
      withMember("phase", R"({"claiming":null})"),
      withMember("phase", R"({"dropped":true})"),
      withMember("phase", R"("claiming")"),
      withMember("phase", ""),
      withMember("phase", "null"),
      withMember("phase", R"({"submitted":{"cupsJob":2147483648,"at":"2024-03-01T10:00:00Z"}})"),
      withMember("phase", R"({"submitted":{"cupsJob":-2147483649,"at":"2024-03-01T10:00:00Z"}})"),
      withMember("phase", R"({"submitted":{"cupsJob":1.5,"at":"2024-03-01T10:00:00Z"}})"),
      withMember("phase", R"({"submitted":{"cupsJob":"7","at":"2024-03-01T10:00:00Z"}})"),
      withMember("phase", R"({"submitted":{"at":"2024-03-01T10:00:00Z"}})"),
      withMember("phase", R"({"submitted":{"cupsJob":7}})"),
      withMember("phase", R"({"finished":{"cupsJob":7}})"),
      withMember("phase", R"({"finished":{"_0":{"done":{}},"cupsJob":4294967296}})"),
      withMember("phase", R"({"reported":{}})"),
      withMember("phase", R"({"reported":{"_0":{"failed":{}}}})"),
      withMember("receivedAt", R"("2024-03-01T10:00:00+00:00")"),
      withMember("receivedAt", R"("2024-03-01T10:00:00.5Z")"),
      withMember("receivedAt", R"("2024-02-30T10:00:00Z")"),
      withMember("receivedAt", "1709287200"),
      withMember("receivedAt", ""),
      withMember("settledAt", R"("2024-03-01 10:00:00Z")"),
      // Well formed, but beyond what the clock can hold.
      withMember("receivedAt", R"("2300-01-01T00:00:00Z")"),
      withMember("settledAt", R"("9999-12-31T23:59:59Z")"),
      withMember("phase", R"({"submitted":{"cupsJob":7,"at":"1600-01-01T00:00:00Z"}})"),
      withMember("settledAt", R"("1700-01-01T00:00:00Z")"),  // its age would not fit
      withMember("paper", R"({"named":{}})"),
      withMember("paper", "null"),
      withMember("id", ""),
      withMember("queue", "5"),
      withMember("printerName", "null"),
      "[]",
      "null",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Each text is valid JSON, so the error comes from reading the record and not from parsing.
    EXPECT_THROW(JobRecord::fromJSON(json::parse(text)), DecodingError);
  }
}

TEST(JobRecord, Equality) {
  JobRecord a = makeRecord();
  JobRecord b = a;
  EXPECT_EQ(a, b);
  b.settledAt = kReceived;
  EXPECT_NE(a, b);
  b = a;
  b.phase = Phase::finished(JobResult::done(), std::nullopt);
  // Job number 0 is a number like any other and differs from having none.
  a.phase = Phase::finished(JobResult::done(), 0);
  EXPECT_NE(a, b);
  // Equality is finer than the written form: one millisecond apart is unequal here, though both
  // would be saved as the same text.
  EXPECT_NE(Phase::submitted(1, kReceived), Phase::submitted(1, kReceived + 1ms));
  EXPECT_NE(Phase::reported(JobResult::done()), Phase::finished(JobResult::done(), std::nullopt));
  // Messages compare by what the characters mean, not byte by byte: a single é (C3 A9) equals an e
  // followed by a combining accent (CC 81).
  EXPECT_EQ(Phase::reported(JobResult::failed("Etiquette \xC3\xA9")), Phase::reported(JobResult::failed("Etiquette e\xCC\x81")));
}

}  // namespace
}  // namespace orvane
