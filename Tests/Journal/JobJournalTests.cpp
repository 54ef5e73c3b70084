/*
 * Tests the job journal on real files: what loading accepts, skips, prunes or moves aside, and
 * what saving leaves on disk when it works and when it fails. Most tests put a jobs.json in place
 * by hand or through save, open a JobJournal with a fixed clock and compare its records with the
 * file. A second journal on the same path stands for a restart. The captured log matters as well:
 * failed saves write one line each, and the loads checked here write none.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = JobRecord::Phase;

// Tests compare just this start of the line, since the rest depends on the path and the system's
// error.
constexpr const char* kLogStart = "Orvane Print Agent could not save its job journal: ";

// 2024-03-01T10:00:00Z plus a fraction, so the moved-aside name shows the truncation.
const Date kNow = Date{1709287200s} + 700ms;
// The closure holds its own copy of the date, so time stands still for the journal and ages come
// out the same on each run.
WallClock clockAt(Date date) {
  return [date] { return date; };
}

// Printer and paper are the same for each record, so tests differ only in id, times and phase.
// Without settledAt the record has no settling time, which the pruning test depends on.
JobRecord record(std::string id, Date receivedAt, Phase phase = Phase::claimed(), std::optional<Date> settledAt = {}) {
  JobRecord r(JobOffer{std::move(id), {"Zebra_ZD421", "Zebra"}, PaperChoice::named("4x6")}, receivedAt);
  r.phase = std::move(phase);
  r.settledAt = settledAt;
  return r;
}

// The paths are built from one another, so their declaration order matters. The folder itself
// isn't created here; the first test needs it absent.
class JobJournalTest : public testing::Test {
 protected:
  test::TemporaryFolder temporary;
  fs::path root = temporary.path();
  fs::path folder = root / "support";
  fs::path file = folder / "jobs.json";

  void writeFile(const std::string& bytes) {
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a journal opens it.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // The file as a journal of the given records, in their order.
  void writeRecords(const std::vector<JSON>& records, JSON version = 1) {
    // The version is a JSON value and goes into the file as given.
    writeFile(JSON{{"version", version}, {"records", records}}.dump());
  }
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Comparing the complete set of names also reveals a temporary file that a save left behind.
  std::set<std::string> folderEntries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  // Keeps the order of the file, which is what the test of sorting by receipt looks at.
  std::vector<std::string> idsInFile() const {
    std::vector<std::string> ids;
    JSON top = json::parse(readFile(file));
    for (const auto& r : top["records"]) ids.push_back(r["id"]);
    return ids;
  }
  static std::vector<std::string> ids(const JobJournal& journal) {
    std::vector<std::string> out;
    for (const auto& [id, r] : journal.records()) out.push_back(id);
    return out;
  }

  test::LogCapture log;
};

TEST_F(JobJournalTest, NoFileWritesNothingUntilTheFirstSaveCreatesTheFolder) {
  JobJournal journal(file, clockAt(kNow));
  EXPECT_TRUE(journal.records().empty());
  // Opening a journal must not create the folder; only a save may.
  EXPECT_FALSE(fs::exists(folder));

  JobRecord r = record("a", kNow - 10s);
  journal.save(r);
  EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json"});  // no temporary file left behind
  std::string bytes = readFile(file);
  JSON top = json::parse(bytes);
  // Dumping the parsed text again gives the same bytes only if the file has no extra white space.
  EXPECT_EQ(bytes, top.dump());  // compact
  EXPECT_EQ(top["version"], 1);
  ASSERT_EQ(top["records"].size(), 1u);
  EXPECT_EQ(top["records"][0], r.toJSON());
  EXPECT_TRUE(log.lines().empty());

  JobJournal reloaded(file, clockAt(kNow));
  ASSERT_EQ(reloaded.records().count("a"), 1u);
  // Times are stored in whole seconds: 1709287200.7 less 10 seconds is 1709287190.7 in memory and
  // 1709287190 after reloading.
  EXPECT_EQ(reloaded.records().at("a"), record("a", Date{1709287190s}));
}

TEST_F(JobJournalTest, UndecodableFilesAreMovedAside) {
  // Each text breaks one demand: a top-level object, an integer version, an array of records,
  // valid UTF-8 or complete JSON.
  const std::string cases[] = {
      "",
      "[]",
      R"([{"version":1,"records":[]}])",
      "not json",
      R"({"version":"1","records":[]})",
      R"({"version":1.5,"records":[]})",
      R"({"version":null,"records":[]})",
      R"({"records":[]})",
      R"({"version":1})",
      R"({"version":1,"records":{}})",
      "{\"version\":1,\"records\":[{\"id\":\"\xff\"}]}",
      R"({"version":1,"records":[)",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    writeFile(bytes);
    JobJournal journal(file, clockAt(kNow));
    EXPECT_TRUE(journal.records().empty());
    // The suffix is the clock's time cut to whole seconds: 1709287200.7 gives 1709287200, where
    // rounding would give 1709287201.
    EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json.unreadable-1709287200"});
    EXPECT_EQ(readFile(folder / "jobs.json.unreadable-1709287200"), bytes);
    // The clock stands still, so the next case needs the same moved-aside name and has to find it
    // free.
    fs::remove_all(folder);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JobJournalTest, AFileThatCannotBeReadIsKeptAside) {
  // A directory under the journal's name can't be read as a file. It is moved aside with its
  // content, which frees the name for the save below.
  fs::create_directories(file / "inside");
  JobJournal journal(file, clockAt(kNow));
  EXPECT_TRUE(journal.records().empty());
  EXPECT_TRUE(fs::is_directory(folder / "jobs.json.unreadable-1709287200" / "inside"));

  journal.save(record("a", kNow));
  EXPECT_EQ(idsInFile(), std::vector<std::string>{"a"});
  EXPECT_TRUE(log.lines().empty());
}

// A higher version number alone must not cost the user the journal, so a file marked 2 is read
// like one marked 1 and stays in place.
TEST_F(JobJournalTest, AnyIntegerVersionReadsAndOtherTopLevelKeysAreIgnored) {
  writeFile(JSON{{"version", 2}, {"records", {record("a", kNow).toJSON()}}, {"written", "later"}}.dump());
  JobJournal journal(file, clockAt(kNow));
  EXPECT_EQ(ids(journal), std::vector<std::string>{"a"});
  EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json"});
}

TEST_F(JobJournalTest, UnreadableElementsAreSkippedOneByOne) {
  JSON noPhase = record("b", kNow).toJSON();
  noPhase.erase("phase");
  JSON bigJob = record("d", kNow, Phase::submitted(1, kNow)).toJSON();
  // This is 2^31, one more than a signed 32-bit integer can hold, so the element is refused
  // instead of wrapping to a negative job number.
  bigJob["phase"]["submitted"]["cupsJob"] = 2147483648LL;
  // Six elements, of which only "a" and "c" are readable; the null and the 7 aren't even objects.
  writeRecords({record("a", kNow).toJSON(), noPhase, nullptr, 7, bigJob, record("c", kNow).toJSON()});
  JobJournal journal(file, clockAt(kNow));
  EXPECT_EQ(ids(journal), (std::vector<std::string>{"a", "c"}));
  // Loading writes nothing: the skipped elements stay until the next save.
  EXPECT_EQ(json::parse(readFile(file))["records"].size(), 6u);
}

// For "a" the second record wins. For "b" the second settled 31 days ago and is pruned first, so
// the older claimed record stands; choosing the winner before pruning would lose "b" altogether.
TEST_F(JobJournalTest, TheLaterOfTwoRecordsWithOneIDWinsAfterPruning) {
  writeRecords({record("a", kNow - 60s, Phase::claimed()).toJSON(),
                record("a", kNow - 50s, Phase::submitted(4, kNow - 50s)).toJSON(),
                record("b", kNow - 60s, Phase::claimed()).toJSON(),
                record("b", kNow - 32 * 24h, Phase::dropped(), kNow - 31 * 24h).toJSON()});
  JobJournal journal(file, clockAt(kNow));
  auto records = journal.records();
  ASSERT_EQ(records.size(), 2u);
  // 50 seconds before kNow is 1709287150.7, stored as 1709287150.
  EXPECT_EQ(records.at("a").phase, Phase::submitted(4, Date{1709287150s}));
  EXPECT_EQ(records.at("b").phase, Phase::claimed());
}

// The limit is 30 * 86400 = 2592000 seconds: a record of exactly that age goes, one a second
// younger stays. Without settledAt the time of receipt counts instead. Phases other than dropped
// and reported are kept however old they are, since those jobs aren't settled.
TEST_F(JobJournalTest, SettledRecordsArePrunedThirtyDaysAfterTheySettled) {
  // A whole second, so storing the times cuts nothing off and the ages at the limit are exact.
  const Date now = Date{1709287200s};
  struct Case {
    const char* id;
    JobRecord record;
    bool kept;
  };
  const Case cases[] = {
      {"droppedExactly30Days", record("droppedExactly30Days", now - 40 * 24h, Phase::dropped(), now - 2592000s), false},
      {"droppedOneSecondLess", record("droppedOneSecondLess", now - 40 * 24h, Phase::dropped(), now - 2591999s), true},
      {"reportedWithoutSettledAt", record("reportedWithoutSettledAt", now - 2592000s, Phase::reported(JobResult::done())), false},
      {"reportedYoungWithoutSettledAt", record("reportedYoungWithoutSettledAt", now - 2591999s, Phase::reported(JobResult::done())),
       true},
      {"reportedFailedOld", record("reportedFailedOld", now - 90 * 24h, Phase::reported(JobResult::failed("m")), now - 31 * 24h),
       false},
      {"settledInTheFuture", record("settledInTheFuture", now - 40 * 24h, Phase::dropped(), now + 24h), true},
      {"claimedAYearAgo", record("claimedAYearAgo", now - 365 * 24h, Phase::claimed()), true},
      {"claimingAYearAgo", record("claimingAYearAgo", now - 365 * 24h, Phase::claiming()), true},
      {"submittedAYearAgo", record("submittedAYearAgo", now - 365 * 24h, Phase::submitted(3, now - 365 * 24h)), true},
      {"finishedAYearAgo", record("finishedAYearAgo", now - 365 * 24h, Phase::finished(JobResult::done(), 3)), true},
  };
  std::vector<JSON> elements;
  for (const auto& c : cases) elements.push_back(c.record.toJSON());
  writeRecords(elements);
  JobJournal journal(file, clockAt(now));
  auto records = journal.records();
  for (const auto& c : cases) EXPECT_EQ(records.count(c.id), c.kept ? 1u : 0u) << c.id;
}

// Saved as c, a, b but listed as a, b, c by time of receipt. Replacing "a" keeps its place because
// the new record has the same time of receipt.
TEST_F(JobJournalTest, SavesListRecordsByReceiptAndReplaceByID) {
  const Date ten = Date{1709287200s};
  JobJournal journal(file, clockAt(kNow));
  journal.save(record("c", ten + 2min));
  journal.save(record("a", ten));
  journal.save(record("b", ten + 1min));
  EXPECT_EQ(idsInFile(), (std::vector<std::string>{"a", "b", "c"}));

  JobRecord replaced = record("a", ten, Phase::dropped(), ten + 3min);
  journal.save(replaced);
  EXPECT_EQ(idsInFile(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(journal.records().at("a"), replaced);
  EXPECT_EQ(journal.records().size(), 3u);

  JobJournal reloaded(file, clockAt(kNow));
  // The two can be equal because these records use whole seconds; a fraction would be lost in the
  // file.
  EXPECT_EQ(reloaded.records(), journal.records());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JobJournalTest, AFolderThatCannotBeCreatedIsLoggedAndTheRecordStays) {
  // A regular file in the middle of the path makes creating the folder fail.
  std::ofstream(root / "blocker") << "a file where a folder should be";
  // The percent signs must reach the log as they are, never read as a format.
  const fs::path blocked = root / "blocker" / "100% %s%n" / "jobs.json";
  JobJournal journal(blocked, clockAt(kNow));
  journal.save(record("a", kNow));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kLogStart, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("100% %s%n"), std::string::npos) << lines[0];
  // A failed save loses nothing in memory, so the running agent still knows the job.
  EXPECT_EQ(ids(journal), std::vector<std::string>{"a"});

  // Once the folder can be made, the next save writes every record.
  fs::remove(root / "blocker");
  // Saving "b" writes "a" too, because a save writes the journal's full set of records and not
  // just the new one.
  journal.save(record("b", kNow));
  EXPECT_EQ(log.lines().size(), 1u);
  std::vector<std::string> inFile;
  JSON top = json::parse(readFile(blocked));
  for (const auto& r : top["records"]) inFile.push_back(r["id"]);
  EXPECT_EQ(inFile, (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobJournalTest, AFailedReplaceLeavesNoTemporaryFileAndTheOldContentStands) {
  JobJournal journal(file, clockAt(kNow));
  journal.save(record("a", kNow));
  // Something in the way of the rename: a non-empty folder under the journal's name.
  fs::rename(file, root / "saved.json");
  // The old journal was moved to root, not within folder, so the listing below shows only what the
  // failed save left. A file can't be renamed over a directory, which makes the replace step fail.
  fs::create_directories(file / "occupied");
  journal.save(record("b", kNow));
  EXPECT_EQ(log.count(kLogStart), 1u);
  EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json"});
  EXPECT_TRUE(fs::is_directory(file / "occupied"));
  // As with the blocked folder, the record whose save failed stays in memory.
  EXPECT_EQ(ids(journal), (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobJournalTest, ATextThatIsNotUTF8DoesNotStopTheJournalFromSaving) {
  JobJournal journal(file, clockAt(kNow));
  // The byte 0xff never occurs in UTF-8, and the JSON library by default throws when it has to
  // write such text.
  journal.save(record("a", kNow, Phase::finished(JobResult::failed("bad \xff byte"), std::nullopt)));
  // This save writes "a" again along with "b", so one bad text would otherwise block each later
  // save.
  journal.save(record("b", kNow));
  EXPECT_TRUE(log.lines().empty());
  JobJournal reloaded(file, clockAt(kNow));
  auto records = reloaded.records();
  ASSERT_EQ(records.size(), 2u);
  // The bad byte comes back as U+FFFD, the replacement character, which is EF BF BD in UTF-8; the
  // text around it is unchanged.
  EXPECT_EQ(records.at("a").result(), JobResult::failed("bad \xEF\xBF\xBD byte"));
}

}  // namespace
}  // namespace orvane
