/*
 * Checks the print log: how a job record becomes a row, how a row is written to and read from
 * JSON, and which rows a job journal returns. The entry tests build a PrintLogEntry straight from
 * a record and look at its outcome, message, paper and length limits. The journal tests save
 * records first and then ask printLog for the rows as of a given moment. Times are counted from
 * the fixed kNow, so ages and date texts don't depend on the real clock.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Support/PrintLog.hpp"
#include "Support/JournalSaves.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = JobRecord::Phase;
using Outcome = PrintLogEntry::Outcome;

const Date kNow = Date{1741356309s};  // 2025-03-07T14:05:09Z

// The defaults give a job that was just received and claimed, so a test names only what it cares
// about. The queue name is fixed to Zebra_ZD421 and differs from the printer name, which lets a
// row show which one it took.
JobRecord record(std::string id, Date receivedAt = kNow, Phase phase = Phase::claimed(),
                 PaperChoice paper = PaperChoice::named("4x6"), std::string printerName = "Zebra") {
  JobRecord r(JobOffer{std::move(id), {"Zebra_ZD421", std::move(printerName)}, std::move(paper)}, receivedAt);
  r.phase = std::move(phase);
  return r;
}

// Counts pieces, not bytes: a piece may be a character of several bytes.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PrintLogEntryTest, RowFromRecordCopiesDateAndIdAndDropsQueue) {
  // The extra 400 ms must vanish from the date text, which has whole seconds.
  JobRecord r = record("paj_1", kNow + 400ms, Phase::reported(JobResult::done()));
  // Were the row to take this later time, its date would end in 14:05:19 instead of 14:05:09.
  r.settledAt = kNow + 10s;
  PrintLogEntry row(r);
  EXPECT_EQ(row.at, "2025-03-07T14:05:09Z");
  EXPECT_EQ(row.printerName, "Zebra");
  EXPECT_EQ(row.paper, "4x6");
  EXPECT_EQ(row.outcome, Outcome::done);
  EXPECT_EQ(row.message, std::nullopt);
  EXPECT_EQ(row.jobId, "paj_1");
}

TEST(PrintLogEntryTest, OutcomeAndMessageFollowThePhase) {
  const std::string progress = "Still in progress.";
  const std::string dropped = "Not printed: the job expired or was cancelled before this computer could take it.";
  struct Case {
    const char* name;
    Phase phase;
    Outcome outcome;
    std::optional<std::string> message;
  };
  // Phases without a result yet read as unknown with a progress message. Finished and reported
  // both carry a JobResult and must give the same row, with or without a CUPS job number. A
  // failure keeps its message even when that is empty; it does not turn into an absent one.
  const std::vector<Case> cases = {
      {"claiming", Phase::claiming(), Outcome::unknown, progress},
      {"claimed", Phase::claimed(), Outcome::unknown, progress},
      {"submitted", Phase::submitted(12, kNow + 5s), Outcome::unknown, progress},
      {"finished done with job", Phase::finished(JobResult::done(), 12), Outcome::done, std::nullopt},
      {"finished done without job", Phase::finished(JobResult::done(), std::nullopt), Outcome::done, std::nullopt},
      {"finished failed", Phase::finished(JobResult::failed("Paper jam"), 4), Outcome::failed, "Paper jam"},
      {"reported done", Phase::reported(JobResult::done()), Outcome::done, std::nullopt},
      {"reported failed", Phase::reported(JobResult::failed("Out of labels")), Outcome::failed, "Out of labels"},
      {"reported failed empty", Phase::reported(JobResult::failed("")), Outcome::failed, ""},
      {"dropped", Phase::dropped(), Outcome::cancelled, dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrintLogEntry row(record("paj_x", kNow, c.phase));
    EXPECT_EQ(row.outcome, c.outcome);
    EXPECT_EQ(row.message, c.message);
  }
}

TEST(PrintLogEntryTest, PaperFollowsTheChoice) {
  EXPECT_EQ(PrintLogEntry(record("a", kNow, Phase::claimed(), PaperChoice::named("Label 62mm"))).paper, "Label 62mm");
  EXPECT_EQ(PrintLogEntry(record("a", kNow, Phase::claimed(), PaperChoice::templateSize())).paper, "template size");
  // Here the row has no paper at all, where the template size gets a fixed text.
  EXPECT_EQ(PrintLogEntry(record("a", kNow, Phase::claimed(), PaperChoice::printerDefault())).paper, std::nullopt);
}

// Caps count UTF-16 units and keep whole characters.
TEST(PrintLogEntryTest, CapsCountUTF16UnitsAndNeverSplitACharacter) {
  const std::string accented = "e\xCC\x81";                            // e + combining acute: 2 units, 1 character
  const std::string emoji = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";        // thumbs up + skin tone: 4 units, 1 character
  const std::string astral = "\xF0\x9F\x98\x80";                       // one character outside the BMP: 2 units

  // 199 letters and the 2 units of the accented character make 201, one over the limit of 200.
  // Cutting at 200 would keep the e and lose its accent, so the whole character goes.
  PrintLogEntry name(record("a", kNow, Phase::claimed(), PaperChoice::named("x"), repeated("a", 199) + accented));
  EXPECT_EQ(name.printerName, repeated("a", 199));

  // 497 + 4 = 501 units is one over the limit of 500, so the emoji is dropped whole, skin tone
  // included. With 496 letters the sum is exactly 500 and it stays.
  PrintLogEntry failure(record("a", kNow, Phase::reported(JobResult::failed(repeated("b", 497) + emoji))));
  EXPECT_EQ(failure.message, repeated("b", 497));
  PrintLogEntry fits(record("a", kNow, Phase::reported(JobResult::failed(repeated("b", 496) + emoji))));
  EXPECT_EQ(fits.message, repeated("b", 496) + emoji);

  // 199 letters leave room for one unit: an astral character needs two.
  PrintLogEntry astralName(record("a", kNow, Phase::claimed(), PaperChoice::named("x"), repeated("c", 199) + astral));
  EXPECT_EQ(astralName.printerName, repeated("c", 199));

  // The limits are 200 units for the printer name, 500 for the message and 128 for the paper. The
  // job id has none here, so all 300 letters survive.
  PrintLogEntry longOnes(record(repeated("i", 300), kNow, Phase::finished(JobResult::failed(repeated("m", 600)), 1),
                                PaperChoice::named(repeated("p", 130)), repeated("n", 250)));
  EXPECT_EQ(longOnes.printerName, repeated("n", 200));
  EXPECT_EQ(longOnes.message, repeated("m", 500));
  EXPECT_EQ(longOnes.paper, repeated("p", 128));
  EXPECT_EQ(longOnes.jobId, repeated("i", 300));
}

TEST(PrintLogEntryTest, JSONHasAllSixKeysInOrderWithNulls) {
  PrintLogEntry row(record("paj_1", kNow, Phase::reported(JobResult::done()), PaperChoice::printerDefault()));
  // Comparing the text rather than parsed values also pins the order of the keys and shows that
  // absent values are written as null, not left out.
  EXPECT_EQ(row.toJSON().dump(),
            R"({"at":"2025-03-07T14:05:09Z","printerName":"Zebra","paper":null,"outcome":"done","message":null,"jobId":"paj_1"})");
  PrintLogEntry failed(record("paj_2", kNow, Phase::reported(JobResult::failed("Jam")), PaperChoice::templateSize()));
  EXPECT_EQ(failed.toJSON().dump(),
            R"({"at":"2025-03-07T14:05:09Z","printerName":"Zebra","paper":"template size","outcome":"failed","message":"Jam","jobId":"paj_2"})");
  // Going through text and back must lose nothing, neither for a row with a message nor for one
  // whose paper and message are null.
  EXPECT_EQ(PrintLogEntry::fromJSON(JSON::parse(failed.toJSON().dump())), failed);
  EXPECT_EQ(PrintLogEntry::fromJSON(JSON::parse(row.toJSON().dump())), row);
}

TEST(PrintLogEntryTest, ReadingRows) {
  // Holds just the four keys a row must have; paper and message are left out on purpose.
  const JSON base = {{"at", "2025-03-07T14:05:09Z"}, {"printerName", "Zebra"}, {"outcome", "expired"}, {"jobId", "j"}};

  // Missing paper and message read as absent; other keys are ignored; "expired" is accepted.
  JSON extra = base;
  extra["colour"] = "blue";
  PrintLogEntry read = PrintLogEntry::fromJSON(extra);
  EXPECT_EQ(read.outcome, Outcome::expired);
  EXPECT_EQ(read.paper, std::nullopt);
  EXPECT_EQ(read.message, std::nullopt);

  // Reading and writing back must give the same word, which ties both directions of the conversion
  // together.
  for (const char* outcome : {"done", "failed", "cancelled", "expired", "unknown"}) {
    JSON v = base;
    v["outcome"] = outcome;
    EXPECT_EQ(PrintLogEntry::rawValue(PrintLogEntry::fromJSON(v).outcome), outcome);
  }

  struct Bad {
    const char* name;
    JSON value;
  };
  // Works on a copy, so base stays valid for the next case. It replaces a key that is there and
  // adds one that is not, such as paper.
  auto with = [&](const char* key, JSON v) {
    JSON out = base;
    out[key] = std::move(v);
    return out;
  };
  auto without = [&](const char* key) {
    JSON out = base;
    out.erase(key);
    return out;
  };
  // Outcome words are case-sensitive, and null in a required key is as bad as a missing key. Paper
  // and message may be missing, but a value of another type is an error and is not read as absent.
  const std::vector<Bad> bad = {
      {"outcome Done", with("outcome", "Done")},
      {"outcome pending", with("outcome", "pending")},
      {"outcome number", with("outcome", 1)},
      {"no at", without("at")},
      {"no printerName", without("printerName")},
      {"no outcome", without("outcome")},
      {"no jobId", without("jobId")},
      {"null jobId", with("jobId", nullptr)},
      {"paper number", with("paper", 3)},
      {"message object", with("message", JSON::object())},
      {"array", JSON::array()},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THROW(PrintLogEntry::fromJSON(b.value), DecodingError);
  }
}

TEST(PrintLogEntryTest, EqualityIsCanonical) {
  PrintLogEntry a(record("j", kNow, Phase::claimed(), PaperChoice::named("caf\xC3\xA9")));
  PrintLogEntry b = a;
  // The same word with the é written as e plus a combining accent: other bytes, yet canonically
  // the same text, so the rows must be equal.
  b.paper = "cafe\xCC\x81";
  EXPECT_EQ(a, b);
  b.paper = std::nullopt;
  EXPECT_NE(a, b);
  // Starting again from a makes each check differ in one field alone.
  b = a;
  b.outcome = Outcome::expired;
  EXPECT_NE(a, b);
  b = a;
  // A claimed job has the progress message, so clearing it is a real change.
  b.message = std::nullopt;
  EXPECT_NE(a, b);
}

// Gives each test its own folder and journal. The order of the members matters: root is set from
// temporary, and journal_ comes last so that it is destroyed before the folder object.
class PrintLogTest : public testing::Test {
 protected:
  test::TemporaryFolder temporary;
  fs::path root = temporary.path();

  // Built on first use, with a clock that stays at kNow; later calls in the same test return the
  // same journal.
  JobJournal& journal() {
    if (!journal_) journal_ = std::make_unique<JobJournal>(root / "jobs.json", [] { return kNow; });
    return *journal_;
  }
  std::vector<std::string> ids(const std::vector<PrintLogEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.jobId);
    return out;
  }

  std::unique_ptr<JobJournal> journal_;
};

TEST_F(PrintLogTest, EmptyJournalGivesEmptyLog) { EXPECT_TRUE(journal().printLog(kNow).empty()); }

TEST_F(PrintLogTest, ThirtyDayWindowIsExclusiveAndFutureRecordsStay) {
  // 30 days are 30 * 86400 = 2592000 s. A record of exactly that age is out, while one that is a
  // single millisecond younger is still in.
  test::saveNow(journal(), record("exactly30days", kNow - 2'592'000s));
  test::saveNow(journal(), record("justInside", kNow - 2'591'999s));
  test::saveNow(journal(), record("justInsideFraction", kNow - 2'592'000s + 1ms));
  // The job never got a result, yet its age alone keeps it out of the log.
  test::saveNow(journal(), record("year", kNow - 24h * 365, Phase::claimed()));
  test::saveNow(journal(), record("future", kNow + 1h));
  EXPECT_EQ(ids(journal().printLog(kNow)), (std::vector<std::string>{"future", "justInside", "justInsideFraction"}));
}

TEST_F(PrintLogTest, NewestFirstWhateverTheOrderOfSavesOrIds) {
  // Neither the order of saving (b, c, a) nor that of the ids (a, b, c) matches the order by time
  // (c, a, b), so only sorting by time can pass.
  test::saveNow(journal(), record("b-10min", kNow - 10min, Phase::reported(JobResult::done())));
  test::saveNow(journal(), record("c-1min", kNow - 1min, Phase::dropped()));
  test::saveNow(journal(), record("a-5min", kNow - 5min, Phase::submitted(3, kNow - 5min)));
  auto rows = journal().printLog(kNow);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"c-1min", "a-5min", "b-10min"}));
  EXPECT_EQ(rows[1].outcome, Outcome::unknown);
}

TEST_F(PrintLogTest, EveryRecentRecordHasARowAndRowsFollowLaterSaves) {
  std::vector<JobRecord> records;
  // Each job is one second older than the one before, so newest first means job0 to job299.
  // Sorting by id would put job10 ahead of job2.
  for (int i = 0; i < 300; ++i) records.push_back(record("job" + std::to_string(i), kNow - std::chrono::seconds(i)));
  test::saveNow(journal(), records);
  auto rows = journal().printLog(kNow);
  // Stops the test on a wrong count, since front and back must not be called on an empty list.
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows.front().jobId, "job0");
  EXPECT_EQ(rows.back().jobId, "job299");

  // Has the id and time of an existing record, so saving it must replace that one and keep the row
  // in first place.
  JobRecord r = record("job0", kNow, Phase::reported(JobResult::failed("Cover open")));
  test::saveNow(journal(), r);
  rows = journal().printLog(kNow);
  EXPECT_EQ(rows.front().outcome, Outcome::failed);
  EXPECT_EQ(rows.front().message, "Cover open");
  // Later on: the oldest record leaves the log the moment it is 30 days old.
  EXPECT_EQ(journal().printLog(kNow + 2'592'000s - 299s).size(), 299u);
}

}  // namespace
}  // namespace orvane
