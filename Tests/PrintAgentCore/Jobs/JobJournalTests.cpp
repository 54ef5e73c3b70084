/*
 * Tests JobJournal on real files: what loading accepts, skips, prunes or moves aside, and what a
 * save leaves in the folder. The fixture writes raw bytes or JSON records, builds a journal with a
 * fixed clock, and compares records() with the file, often through a second journal loaded from
 * the same path. GroupCommitTest splits a save into its two halves, stage() to change the records
 * and durable() to wait for the disk, and runs them on its own io_context to see how changes share
 * writes. Most tests also check the captured log, which stays empty unless a write fails.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "Support/JournalSaves.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = JobRecord::Phase;

constexpr const char* kLogStart = "Orvane Print Agent could not save its job journal: ";

// 2024-03-01T10:00:00Z plus a fraction, so the moved-aside name shows the truncation.
const Date kNow = Date{1709287200s} + 700ms;
// The clock stands still, so record ages and the number in a moved-aside name can be given
// exactly.
WallClock clockAt(Date date) {
  return [date] { return date; };
}

// settledAt is independent of the phase, so a test can build a settled record that lacks its
// settling time; pruning has a rule for that.
JobRecord record(std::string id, Date receivedAt, Phase phase = Phase::claimed(), std::optional<Date> settledAt = {}) {
  JobRecord r(JobOffer{std::move(id), {"Zebra_ZD421", "Zebra"}, PaperChoice::named("4x6")}, receivedAt);
  r.phase = std::move(phase);
  r.settledAt = settledAt;
  return r;
}

class JobJournalTest : public testing::Test {
 protected:
  test::TemporaryFolder temporary;
  // The three paths are initialised from one another in declaration order, starting from
  // temporary. The support folder is not created here, since some tests check who creates it.
  fs::path root = temporary.path();
  fs::path folder = root / "support";
  fs::path file = folder / "jobs.json";

  // Replaces the file whole, in binary mode so that odd bytes arrive unchanged.
  void writeFile(const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // The file as a journal of the given records, in their order.
  void writeRecords(const std::vector<JSON>& records, JSON version = 1) {
    writeFile(JSON{{"version", version}, {"records", records}}.dump());
  }
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> folderEntries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  // Gives the IDs in file order, which is by receipt. The ids() helper below gives them in the
  // order of records(), which is by ID.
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
  // Loading a journal that does not exist must not create its folder.
  EXPECT_FALSE(fs::exists(folder));

  JobRecord r = record("a", kNow - 10s);
  test::saveNow(journal, r);
  EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json"});  // no temporary file left behind
  std::string bytes = readFile(file);
  JSON top = json::parse(bytes);
  EXPECT_EQ(bytes, top.dump());  // compact
  EXPECT_EQ(top["version"], 1);
  ASSERT_EQ(top["records"].size(), 1u);
  EXPECT_EQ(top["records"][0], r.toJSON());
  EXPECT_TRUE(log.lines().empty());

  JobJournal reloaded(file, clockAt(kNow));
  ASSERT_EQ(reloaded.records().count("a"), 1u);
  // The record was received at 1709287190.7 and comes back as 1709287190: the JSON holds whole
  // seconds, so a reloaded record equals the saved one only when its times had no fraction.
  EXPECT_EQ(reloaded.records().at("a"), record("a", Date{1709287190s}));
}

TEST_F(JobJournalTest, UndecodableFilesAreMovedAside) {
  // These are faults of the file as a whole: broken or cut-off JSON, a top level that is not an
  // object, a version that is missing or not an integer, records that are missing or not an array,
  // and a byte that is not UTF-8. A fault inside one well-formed element is handled differently:
  // that element alone is skipped.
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
    EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json.unreadable-1709287200"});
    EXPECT_EQ(readFile(folder / "jobs.json.unreadable-1709287200"), bytes);
    // The clock stands still, so the next case would get the same moved-aside name; the folder has
    // to go first.
    fs::remove_all(folder);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JobJournalTest, AFileThatCannotBeReadIsKeptAside) {
  // A folder under the journal's name cannot be read as a file but can still be renamed, so it is
  // moved aside with its content.
  fs::create_directories(file / "inside");
  JobJournal journal(file, clockAt(kNow));
  EXPECT_TRUE(journal.records().empty());
  EXPECT_TRUE(fs::is_directory(folder / "jobs.json.unreadable-1709287200" / "inside"));

  // The move freed the name, so saving works again at once.
  test::saveNow(journal, record("a", kNow));
  EXPECT_EQ(idsInFile(), std::vector<std::string>{"a"});
  EXPECT_TRUE(log.lines().empty());
}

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
  // This is one more than a signed 32-bit integer can hold. Record d has to be skipped, not loaded
  // with a wrapped job number.
  bigJob["phase"]["submitted"]["cupsJob"] = 2147483648LL;
  writeRecords({record("a", kNow).toJSON(), noPhase, nullptr, 7, bigJob, record("c", kNow).toJSON()});
  JobJournal journal(file, clockAt(kNow));
  EXPECT_EQ(ids(journal), (std::vector<std::string>{"a", "c"}));
  // Loading writes nothing: the skipped elements stay until the next save.
  EXPECT_EQ(json::parse(readFile(file))["records"].size(), 6u);
}

TEST_F(JobJournalTest, TheLaterOfTwoRecordsWithOneIDWinsAfterPruning) {
  // For b the later element was dropped and settled 31 days ago, so it is pruned before duplicates
  // are resolved and the older claimed element stands. Resolving duplicates first would lose b
  // altogether. For a both elements survive pruning, and the later one, submitted, wins.
  writeRecords({record("a", kNow - 60s, Phase::claimed()).toJSON(),
                record("a", kNow - 50s, Phase::submitted(4, kNow - 50s)).toJSON(),
                record("b", kNow - 60s, Phase::claimed()).toJSON(),
                record("b", kNow - 32 * 24h, Phase::dropped(), kNow - 31 * 24h).toJSON()});
  JobJournal journal(file, clockAt(kNow));
  auto records = journal.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at("a").phase, Phase::submitted(4, Date{1709287150s}));
  EXPECT_EQ(records.at("b").phase, Phase::claimed());
}

TEST_F(JobJournalTest, SettledRecordsArePrunedThirtyDaysAfterTheySettled) {
  // A whole second, so the times pass through the JSON unchanged and the ages below are exact.
  const Date now = Date{1709287200s};
  struct Case {
    const char* id;
    JobRecord record;
    bool kept;
  };
  // The limit is 30 days, 2592000 s, and reaching it is enough: 2592000 goes and 2591999 stays. A
  // reported record without a settling time is aged from its receipt. One settled in the future
  // has a negative age and stays. Claiming, claimed, submitted and finished records are not
  // settled, so even a year does not remove them.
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

TEST_F(JobJournalTest, SavesListRecordsByReceiptAndReplaceByID) {
  const Date ten = Date{1709287200s};
  JobJournal journal(file, clockAt(kNow));
  // Saved in the order c, a, b, yet the file lists them by receipt: a at ten, b a minute later, c
  // two minutes later.
  test::saveNow(journal, record("c", ten + 2min));
  test::saveNow(journal, record("a", ten));
  test::saveNow(journal, record("b", ten + 1min));
  EXPECT_EQ(idsInFile(), (std::vector<std::string>{"a", "b", "c"}));

  // The receipt is unchanged, so the new version takes the old one's place in the file.
  JobRecord replaced = record("a", ten, Phase::dropped(), ten + 3min);
  test::saveNow(journal, replaced);
  EXPECT_EQ(idsInFile(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(journal.records().at("a"), replaced);
  EXPECT_EQ(journal.records().size(), 3u);

  JobJournal reloaded(file, clockAt(kNow));
  EXPECT_EQ(reloaded.records(), journal.records());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JobJournalTest, AFolderThatCannotBeCreatedIsLoggedAndTheRecordStays) {
  // A plain file where the path needs a folder makes creating the folder fail whatever rights the
  // tests run with, which a permission bit would not do for root.
  std::ofstream(root / "blocker") << "a file where a folder should be";
  // The percent signs must reach the log as they are, never read as a format.
  const fs::path blocked = root / "blocker" / "100% %s%n" / "jobs.json";
  JobJournal journal(blocked, clockAt(kNow));
  test::saveNow(journal, record("a", kNow));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind(kLogStart, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("100% %s%n"), std::string::npos) << lines[0];
  EXPECT_EQ(ids(journal), std::vector<std::string>{"a"});

  // Once the folder can be made, the next save writes every record.
  fs::remove(root / "blocker");
  test::saveNow(journal, record("b", kNow));
  // The count is still the one from the failed save; a save that succeeds logs nothing.
  EXPECT_EQ(log.lines().size(), 1u);
  std::vector<std::string> inFile;
  JSON top = json::parse(readFile(blocked));
  for (const auto& r : top["records"]) inFile.push_back(r["id"]);
  EXPECT_EQ(inFile, (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobJournalTest, AFailedReplaceLeavesNoTemporaryFileAndTheOldContentStands) {
  JobJournal journal(file, clockAt(kNow));
  test::saveNow(journal, record("a", kNow));
  // Something in the way of the rename: a non-empty folder under the journal's name.
  fs::rename(file, root / "saved.json");
  // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
  // there. The temporary file then has to be cleaned up, which the folder listing below checks.
  fs::create_directories(file / "occupied");
  test::saveNow(journal, record("b", kNow));
  EXPECT_EQ(log.count(kLogStart), 1u);
  EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json"});
  EXPECT_TRUE(fs::is_directory(file / "occupied"));
  // The record of the failed save stays in memory, ready for a later write.
  EXPECT_EQ(ids(journal), (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobJournalTest, ATextThatIsNotUTF8DoesNotStopTheJournalFromSaving) {
  JobJournal journal(file, clockAt(kNow));
  // A strict encoder throws on the byte 0xFF, and since a write holds the whole journal, one such
  // text would block the other records too. The byte is saved as U+FFFD instead, the bytes EF BF
  // BD on reading back.
  test::saveNow(journal, record("a", kNow, Phase::finished(JobResult::failed("bad \xff byte"), std::nullopt)));
  test::saveNow(journal, record("b", kNow));
  EXPECT_TRUE(log.lines().empty());
  JobJournal reloaded(file, clockAt(kNow));
  auto records = reloaded.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at("a").result(), JobResult::failed("bad \xEF\xBF\xBD byte"));
}

TEST_F(JobJournalTest, TemporaryFilesOfAKilledSaveAreRemovedWhenLoading) {
  struct Case {
    const char* name;
    bool leftover;
  };
  // A leftover has a dot, the journal's file name, another dot and exactly six letters or digits.
  // The near misses have three characters, seven, a hyphen, no leading dot or another journal's
  // name, and must survive because they may belong to something else.
  const Case cases[] = {
      {".jobs.json.AbC123", true},   {".jobs.json.x9Y8z7", true},    {".jobs.json.tmp", false},
      {".jobs.json.ABCDEFG", false}, {".jobs.json.AB-DEF", false},   {"jobs.json.ABCDEF", false},
      {".other.json.ABCDEF", false}, {"jobs.json.unreadable-17", false},
  };
  for (bool withJournal : {true, false}) {
    SCOPED_TRACE(withJournal ? "beside a journal" : "without a journal");
    fs::remove_all(folder);
    if (withJournal) writeRecords({record("a", kNow).toJSON()});
    // Without a journal nothing has created the folder yet.
    fs::create_directories(folder);
    for (const auto& c : cases) std::ofstream(folder / c.name) << R"({"version":1,"records":[)";
    fs::create_directories(folder / ".jobs.json.QWERTY");  // not a file a save makes

    JobJournal journal(file, clockAt(kNow));
    EXPECT_EQ(ids(journal), withJournal ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.leftover) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / ".jobs.json.QWERTY"));
    EXPECT_EQ(fs::exists(file), withJournal);
  }
  fs::remove_all(folder);
  // The search for leftovers has to cope with a folder that is not there.
  JobJournal nowhere(file, clockAt(kNow));  // no folder at all
  EXPECT_TRUE(nowhere.records().empty());
}

// The file as one encode of the whole journal gives it: records by receipt, then id.
std::string wholeEncode(const JobJournal& journal) {
  std::vector<const JobRecord*> sorted;
  for (const auto& [id, r] : journal.records()) sorted.push_back(&r);
  // The records come in ID order, and a stable sort keeps that order among equal receipts. This
  // gives the tie-break by ID without comparing IDs.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const JobRecord* a, const JobRecord* b) { return a->receivedAt < b->receivedAt; });
  JSON records = JSON::array();
  for (const JobRecord* r : sorted) records.push_back(r->toJSON());
  // Compact output, with bytes that are not UTF-8 replaced by U+FFFD; the default handler would
  // throw on the step that stores such a text.
  return JSON{{"version", 1}, {"records", records}}.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

TEST_F(JobJournalTest, AfterAnyMixOfChangesTheFileIsByteForByteAWholeEncode) {
  const Date t = Date{1709287200s};
  // The file starts out of receipt order, with loaded-dropped received first but listed last, so
  // the journal cannot just keep the order it read.
  writeRecords({record("loaded-claimed", t).toJSON(), record("loaded-reported", t + 10s, Phase::reported(JobResult::done()), t + 20s).toJSON(),
                record("loaded-dropped", t - 5s, Phase::dropped(), t).toJSON()});
  JobJournal journal(file, clockAt(kNow));
  struct Step {
    const char* name;
    std::vector<JobRecord> changes;
  };
  // The steps build on one another and run on one journal. Between them they replace a record in
  // place, insert before and between others, move a record because its receipt changed, change one
  // record twice within a single write so that the last change counts, and save a record that is
  // already the same.
  const std::vector<Step> steps = {
      {"a loaded record changes", {record("loaded-claimed", t, Phase::submitted(7, t + 1s))}},
      {"new records, one sharing a receipt", {record("new-b", t), record("new-a", t + 30s), record("new-0", t)}},
      {"a dropped record comes back with a later receipt", {record("loaded-dropped", t + 25s, Phase::claiming())}},
      {"a text that is not UTF-8", {record("new-a", t + 30s, Phase::finished(JobResult::failed("bad \xff"), std::nullopt))}},
      {"one record twice before the write", {record("new-b", t, Phase::claimed()), record("new-b", t, Phase::dropped(), t + 40s)}},
      {"a change that changes nothing", {record("new-0", t)}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    test::saveNow(journal, step.changes);
    EXPECT_EQ(readFile(file), wholeEncode(journal));
  }
  // Three records share receipt t and so stand by ID: loaded-claimed, new-0, new-b. Then come
  // loaded-reported at t+10, loaded-dropped at its new receipt t+25, and new-a at t+30.
  EXPECT_EQ(idsInFile(), (std::vector<std::string>{"loaded-claimed", "new-0", "new-b", "loaded-reported",
                                                   "loaded-dropped", "new-a"}));
  JobJournal reloaded(file, clockAt(kNow));
  EXPECT_EQ(readFile(file), wholeEncode(reloaded));
  EXPECT_TRUE(log.lines().empty());
}

// Saves awaited on the test's own io_context, to look between the steps of a write.
class GroupCommitTest : public JobJournalTest {
 protected:
  asio::io_context io;
  // Shared between the test and the task's completion callback, so it lives as long as either
  // needs it. onDisk stays empty when the wait ends by an exception, which is then in failure.
  struct Waiting {
    bool ended = false;
    std::optional<bool> onDisk;  // what the wait answered
    std::exception_ptr failure;
    TaskHandle task;
  };

  std::shared_ptr<Waiting> waitFor(JobJournal& journal, const std::string& id) {
    auto waiting = std::make_shared<Waiting>();
    // The coroutine takes what it needs as parameters and captures nothing: parameters are kept in
    // its frame, while captures would live in this lambda, which is gone when waitFor returns.
    auto wait = [](JobJournal& journal, std::string id, std::shared_ptr<Waiting> waiting) -> Task<void> {
      waiting->onDisk = co_await journal.durable(std::move(id));
    };
    waiting->task = spawnTask(io.get_executor(), wait(journal, id, waiting), [waiting](std::exception_ptr e) {
      waiting->failure = e;
      waiting->ended = true;
    });
    return waiting;
  }
  // Runs one handler at a time until the condition holds, giving up after 20 s of real time. The
  // last check is returned, so a timeout shows as false.
  bool drive(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      // An io_context that ran out of work is stopped and would return at once, even with the
      // write's thread about to post to it.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

TEST_F(GroupCommitTest, ChangesStagedWhileAWriteIsUnderWayShareTheNextWrite) {
  JobJournal journal(file, clockAt(kNow));
  journal.stage(record("first", kNow));
  std::vector<std::shared_ptr<Waiting>> waiting{waitFor(journal, "first")};
  io.poll_one();  // its task starts, and starts the writer
  io.poll_one();  // the writer starts; the write runs on the writer's thread
  EXPECT_FALSE(waiting[0]->ended);
  // The io_context is not run in this loop, so the writer cannot go on to its next write before
  // the twenty changes are staged, however fast the first write ends. That makes the count exact:
  // one write for the first record and one for the other twenty, 21 records in two writes.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "later-" + std::to_string(i);
    journal.stage(record(id, kNow + std::chrono::seconds(i + 1)));
    waiting.push_back(waitFor(journal, id));
  }
  ASSERT_TRUE(drive([&] { return std::all_of(waiting.begin(), waiting.end(), [](auto& w) { return w->ended; }); }));
  for (auto& w : waiting) {
    EXPECT_FALSE(w->failure);
    EXPECT_EQ(w->onDisk, true);
  }
  EXPECT_EQ(journal.writeCount(), 2u);
  EXPECT_EQ(idsInFile().size(), 21u);
  EXPECT_EQ(folderEntries(), std::set<std::string>{"jobs.json"});

  // Nothing pending: waiting for a written record does not write again.
  auto again = waitFor(journal, "first");
  ASSERT_TRUE(drive([&] { return again->ended; }));
  EXPECT_EQ(again->onDisk, true);
  EXPECT_EQ(journal.writeCount(), 2u);
}

TEST_F(GroupCommitTest, AFailedWriteReleasesEveryWaiterAsNotOnDiskAndLogsOnce) {
  std::ofstream(root / "blocker") << "a file where a folder should be";
  const fs::path blocked = root / "blocker" / "support" / "jobs.json";
  JobJournal journal(blocked, clockAt(kNow));
  // Both records are staged before the io_context runs, so a single write covers them and its
  // failure gives one log line.
  journal.stage(record("a", kNow));
  journal.stage(record("b", kNow));
  auto a = waitFor(journal, "a"), b = waitFor(journal, "b");
  ASSERT_TRUE(drive([&] { return a->ended && b->ended; }));
  EXPECT_FALSE(a->failure);
  EXPECT_FALSE(b->failure);
  EXPECT_EQ(a->onDisk, false);
  EXPECT_EQ(b->onDisk, false);
  EXPECT_EQ(log.count(kLogStart), 1u);
  EXPECT_EQ(journal.records().size(), 2u);
  // Asked again with nothing written since, the answer stays: not on disk.
  auto again = waitFor(journal, "a");
  ASSERT_TRUE(drive([&] { return again->ended; }));
  EXPECT_EQ(again->onDisk, false);

  // The next write that succeeds holds every record, those of the failed write too.
  fs::remove(root / "blocker");
  test::saveNow(journal, record("c", kNow));
  EXPECT_EQ(log.count(kLogStart), 1u);
  EXPECT_EQ(json::parse(readFile(blocked))["records"].size(), 3u);
  auto later = waitFor(journal, "a");
  ASSERT_TRUE(drive([&] { return later->ended; }));
  // The answer for a turns from false to true without a being staged again, because the write for
  // c held the whole journal.
  EXPECT_EQ(later->onDisk, true);
}

TEST_F(GroupCommitTest, ACancelledWaiterEndsAsCancelledWhileItsWriteGoesOn) {
  JobJournal journal(file, clockAt(kNow));
  journal.stage(record("a", kNow));
  auto a = waitFor(journal, "a");
  // Runs a single handler: the task starts and is left waiting for the write.
  io.poll_one();
  ASSERT_FALSE(a->ended);
  a->task.cancel();
  ASSERT_TRUE(drive([&] { return a->ended; }));
  EXPECT_TRUE(isCancellation(a->failure));
  // The cancellation ended the wait, not the write, which still has to reach the file.
  ASSERT_TRUE(drive([&] { return journal.writeCount() == 1; }));
  EXPECT_EQ(idsInFile(), std::vector<std::string>{"a"});
}

TEST_F(GroupCommitTest, AJournalGoneDuringItsWriteStillFinishesIt) {
  auto journal = std::make_unique<JobJournal>(file, clockAt(kNow));
  journal->stage(record("a", kNow));
  auto a = waitFor(*journal, "a");
  io.poll_one();
  // The waiting task has started but has not ended. The write must therefore not depend on the
  // JobJournal object, and the waiter must end normally.
  journal.reset();
  ASSERT_TRUE(drive([&] { return a->ended; }));
  EXPECT_FALSE(a->failure);
  EXPECT_EQ(idsInFile(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orvane
