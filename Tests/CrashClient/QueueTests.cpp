// The client's queue folder with records written by hand in the signal handler's format.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "CrashClient/CrashClient.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A record as the handler writes it, for a crash that happened in this very program.
std::string record(int signal = 11, bool complete = true) {
  // Signal 11 with code 1 is a fault at an unmapped address on Linux. Both frame addresses lie in
  // the module's range, 0x1000 to 0x9000. With complete false the text stops after the frames,
  // without module or end.
  std::string text = "orvane-crash 1\noptions {\"environment\":\"staging\",\"release\":\"1.2.3\",\"build\":\"42\"}\n";
  text += "signal " + std::to_string(signal) + " 1 0x0000000000000010\ntime 1800000000\nthread 4242\n";
  text += "frame 0x0000000000001234 exact\nframe 0x0000000000005678 return\n";
  if (complete) text += "module 0x0000000000001000 0x0000000000009000 - /opt/example/bin/example\nend\n";
  return text;
}

// Padding to 20 digits makes name order equal number order, which the tests read as age. For n =
// 12 the stamp ends in 1012 and the tail in 2; tails repeat every ten records, so the stamp keeps
// names apart.
std::string recordName(int n) {
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%020d", 1000 + n);
  return std::string(stamp) + "-" + std::string(31, '0') + std::to_string(n % 10) + ".crash";
}

// Sorted because a directory iterator gives no fixed order; front() is then the oldest.
std::vector<std::string> names(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads an envelope as three lines: its header, the item's header and the event as JSON on one
// line. If the third is missing, the parse throws and the test fails.
json payloadOf(const fs::path& envelope) {
  std::ifstream in(envelope);
  std::string header, item, payload;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, payload);
  return json::parse(payload);
}

class CrashQueue : public ::testing::Test {
 protected:
  test::TemporaryFolder folder;
  // Guards the vectors below, which the client's callbacks may fill from another thread. A test
  // must not hold it while calling flush, since the transport takes it too.
  std::mutex lock;
  std::vector<CrashClient::UploadRequest> uploads;
  std::vector<std::optional<int>> answers;  // then 200
  std::vector<std::string> logged;

  // The callbacks capture this, so the client is closed before the fixture's members are
  // destroyed.
  void TearDown() override { CrashClient::close(); }

  void start(std::function<void(CrashClient::Options&)> more = {}) {
    CrashClient::start([&](CrashClient::Options& o) {
      o.dsn = "https://anykey@relay.example.invalid/1";
      o.cacheFolder = folder.path();
      o.transport = [this](const CrashClient::UploadRequest& r) -> std::optional<int> {
        std::lock_guard guard(lock);
        uploads.push_back(r);
        // An empty optional in the list stands for an upload that got no answer at all, as opposed
        // to an HTTP status.
        if (answers.empty()) return 200;
        auto a = answers.front();
        answers.erase(answers.begin());
        return a;
      };
      o.log = [this](std::string_view line) {
        std::lock_guard guard(lock);
        logged.emplace_back(line);
      };
      if (more) more(o);
    });
  }
};

TEST_F(CrashQueue, ARecordBecomesOneEnvelopeThatIsDeletedOnlyWhenTheUploadSucceeds) {
  folder.write(recordName(1), record());
  // The start's own pass may or may not upload before the first flush: each phase of the test
  // sets the one answer that every upload gets until the next.
  std::optional<int> answer;
  bool hooked = false;
  start([&](CrashClient::Options& o) {
    o.transport = [&](const CrashClient::UploadRequest& r) -> std::optional<int> {
      std::lock_guard guard(lock);
      uploads.push_back(r);
      return answer;
    };
    o.beforeSend = [&](CrashClient::Event e) {
      hooked = true;
      e.extra = json{{"seen", true}};
      return e;
    };
  });
  EXPECT_FALSE(CrashClient::flush(10)) << "no answer keeps it";
  ASSERT_EQ(names(folder.path(), ".envelope").size(), 1u);
  EXPECT_TRUE(names(folder.path(), ".crash").size() == 1u) << "only this process's own record is left";
  EXPECT_TRUE(hooked);
  {
    std::lock_guard guard(lock);
    ASSERT_GE(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].url, "https://relay.example.invalid/api/1/envelope/");
  }
  auto event = payloadOf(folder.path() / names(folder.path(), ".envelope")[0]);
  EXPECT_EQ(event["extra"]["seen"], true) << "the event the hook returns is the one kept";
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_EQ(event["release"], "1.2.3");
  EXPECT_EQ(event["contexts"]["app"]["app_build"], "42");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["meta"]["signal"]["code_name"], "SEGV_MAPERR");
  // The record lists the crashing frame first and the event lists it last, so 0x1234 moves from
  // index 0 to index 1.
  auto frames = event["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["instruction_addr"], "0x1234") << "the crashing frame comes last";
  EXPECT_EQ(frames[1]["package"], "/opt/example/bin/example");
  // The size comes from the module's range: 0x9000 - 0x1000 = 0x8000.
  EXPECT_EQ(event["debug_meta"]["images"][0]["image_size"], 0x8000);

  {
    std::lock_guard guard(lock);
    answer = 503;
  }
  EXPECT_FALSE(CrashClient::flush(10)) << "a server error keeps it";
  EXPECT_EQ(names(folder.path(), ".envelope").size(), 1u);
  {
    std::lock_guard guard(lock);
    answer = 200;
  }
  EXPECT_TRUE(CrashClient::flush(10));
  EXPECT_TRUE(names(folder.path(), ".envelope").empty());
  std::lock_guard guard(lock);
  // At least one upload for each phase: no answer, 503 and 200. Equal bodies show that a retry
  // sends the same envelope again.
  ASSERT_GE(uploads.size(), 3u);
  EXPECT_EQ(uploads.front().body, uploads.back().body);
}

TEST_F(CrashQueue, UnreadableFilesAreDeletedWithOneLineAndNeverOffered) {
  folder.write(recordName(1), "not a crash record\n");
  folder.write(recordName(2), "orvane-crash 1\nthread 1\nend\n");  // no signal
  folder.write(recordName(3), record(6, false) + "modu");  // cut short by a second fault: still a crash
  folder.write(recordName(4), "");                          // that process ended well
  folder.write(recordName(5), std::string(CrashClient::kMaxRecordBytes + 1, 'x'));
  folder.write("00000000000000000001-broken.envelope", "no header\n");
  folder.write(".tmp-abc123", "left by a kill during a write");
  start();
  EXPECT_TRUE(CrashClient::flush(10));
  std::lock_guard guard(lock);
  // The four lines belong to the two records that cannot be parsed, the one a byte over the size
  // limit and the envelope without a header. The empty record and the temporary file go silently,
  // and the cut record is uploaded.
  EXPECT_EQ(logged.size(), 4u) << ::testing::PrintToString(logged);
  ASSERT_EQ(uploads.size(), 1u) << "only the cut record's envelope";
  EXPECT_NE(uploads[0].body.find("SIGABRT"), std::string::npos);
  EXPECT_EQ(names(folder.path(), ".crash").size(), 1u);
  EXPECT_FALSE(fs::exists(folder.path() / ".tmp-abc123"));
}

// The large signal number is 2^32 + 11, which would pass for signal 11 if cut to 32 bits. The
// record with a NUL needs an explicit length, since a string built from the bare literal would end
// at the NUL. A parser exception that escaped would end the whole test program.
TEST_F(CrashQueue, NoRecordEndsTheProcessEachBrokenOneIsDeletedWithOneLine) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"options without a value", "orvane-crash 1\noptions\n"},
      {"options without a value, then a crash", "orvane-crash 1\noptions\nsignal 11 1 0x10\nend\n"},
      {"options that are not an object", "orvane-crash 1\noptions [1]\nsignal 11 1 0x10\nend\n"},
      {"a signal line alone", "orvane-crash 1\nsignal\nend\n"},
      {"a code beyond any int", "orvane-crash 1\nsignal 11 99999999999999999999 0x10\nend\n"},
      {"a signal beyond any int", "orvane-crash 1\nsignal 4294967307 1 0x10\nend\n"},
      {"a code that is no number", "orvane-crash 1\nsignal 11 x 0x10\nend\n"},
      {"a frame without an address", "orvane-crash 1\nsignal 11 1 0x10\nframe\nend\n"},
      {"a module without its range", "orvane-crash 1\nsignal 11 1 0x10\nmodule\nend\n"},
      {"a module that ends before it starts", "orvane-crash 1\nsignal 11 1 0x10\nmodule 0x9 0x1 - /bin/sh\nend\n"},
      {"a NUL in a line", std::string("orvane-crash 1\nsignal 11\0 1 0x10\nend\n", 33)},
  };
  int n = 0;
  for (const auto& c : cases) folder.write(recordName(n++), c.bytes);
  start();
  EXPECT_TRUE(CrashClient::flush(10));
  std::lock_guard guard(lock);
  EXPECT_EQ(logged.size(), std::size(cases)) << ::testing::PrintToString(logged);
  for (const auto& line : logged) EXPECT_NE(line.find("deleted"), std::string::npos) << line;
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(names(folder.path(), ".crash").size(), 1u) << "only this process's own record is left";
  EXPECT_TRUE(names(folder.path(), ".symbolising").empty());
}

// An ordinary open of a FIFO for reading blocks until somebody opens it for writing, so a client
// that did so would hang here. The frame 0x1234 lies in the module's range, which gives the client
// a reason to look in that file for symbols.
TEST_F(CrashQueue, AFIFONeverStallsTheClient) {
  // A record naming a FIFO as the module of its frame, and a FIFO in place of a record.
  const fs::path module = folder.path() / "module.fifo";
  const fs::path asRecord = folder.path() / recordName(2);
  ASSERT_EQ(::mkfifo(module.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(asRecord.c_str(), 0600), 0);
  folder.write(recordName(1), "orvane-crash 1\nsignal 11 1 0x10\nframe 0x1234 exact\nmodule 0x1000 0x9000 - " +
                                  module.string() + "\nend\n");
  start();
  EXPECT_TRUE(CrashClient::flush(10));
  // Nobody may be waiting to read either FIFO; a writer's open frees one that is.
  for (const auto& fifo : {module, asRecord}) {
    // A non-blocking open for writing fails when nobody has the FIFO open for reading, so a
    // negative descriptor is the wanted result.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(w, 0) << fifo << " has a reader waiting on it";
    if (w >= 0) ::close(w);
  }
  // If an open above did free a blocked reader, this gives its work a chance to finish before the
  // uploads are counted.
  CrashClient::flush(10);
  std::lock_guard guard(lock);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("module.fifo"), std::string::npos) << "the frame keeps its module's path";
  EXPECT_EQ(uploads[0].body.find("\"function\""), std::string::npos) << "but has no symbols";
  EXPECT_FALSE(fs::exists(fs::symlink_status(asRecord))) << "the FIFO in place of a record is deleted";
  EXPECT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
}

TEST_F(CrashQueue, ARecordLockedByARunningProcessIsLeftAlone) {
  std::string path = folder.write(recordName(1), "");
  // flock locks belong to the open file description, so this one also shuts out another open of
  // the file within the same process. An unlocked empty record would be deleted, so its survival
  // shows that the lock is respected.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  start();
  // 1e300 is far beyond what an integer clock duration can hold, so the time-out must be limited
  // before it is converted. Nothing waits for upload, hence true.
  EXPECT_TRUE(CrashClient::flush(1e300)) << "any time-out";
  EXPECT_TRUE(fs::exists(path));
  ::close(fd);
}

TEST_F(CrashQueue, ACrashLoopKeepsOnlyTheNewestEnvelopes) {
  // Two above the limit, so records 0 and 1 are dropped and record 2 becomes the oldest kept.
  const int crashes = static_cast<int>(CrashClient::kMaxEnvelopes) + 2;
  for (int n = 0; n < crashes; ++n) folder.write(recordName(n), record());
  // Only the first upload goes unanswered. A further one would get 200, so a pass that went on
  // would raise the upload count and remove an envelope.
  answers.assign(1, std::nullopt);
  start();
  EXPECT_FALSE(CrashClient::flush(10));
  auto queued = names(folder.path(), ".envelope");
  ASSERT_EQ(queued.size(), CrashClient::kMaxEnvelopes);
  EXPECT_EQ(queued.front(), recordName(2).substr(0, recordName(2).size() - 6) + ".envelope") << "the oldest go first";
  std::lock_guard guard(lock);
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(uploads.size(), 1u) << "a failed upload ends the pass";
}

// noinline keeps a real function with its own address and symbol, which the record points at and
// the symbol lookup has to find.
__attribute__((noinline)) void whereTheCrashWas() { asm volatile(""); }

// A record of a crash in whereTheCrashWas, with this program's module as /proc/self/maps has it.
std::string recordOfThisProgram() {
  std::ifstream maps("/proc/self/maps");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::uint64_t start = 0, end = 0;
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with(" " + self)) continue;
    std::uint64_t s = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    std::uint64_t e = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (!start) start = s;
    end = e;
  }
  char text[256];
  std::snprintf(text, sizeof text, "frame 0x%llx exact\nmodule 0x%llx 0x%llx - ",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&whereTheCrashWas)),
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  return "orvane-crash 1\nsignal 11 1 0x0\n" + std::string(text) + self + "\nend\n";
}

// The suffix tells how far an earlier conversion got: .crash is converted with symbols,
// .symbolising without them, and .plain is given up and deleted.
TEST_F(CrashQueue, AConversionThatEndedTheProcessIsNeverTriedTheSameWayAgain) {
  struct Case {
    const char* suffix;
    bool queued, symbolised;
    std::size_t logLines;
  } cases[] = {
      {".crash", true, true, 0},
      {".symbolising", true, false, 1},  // reading its symbols ended the last run
      {".plain", false, false, 1},       // so did converting it without them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    for (const auto& e : fs::directory_iterator(folder.path())) fs::remove(e.path());
    std::string name = recordName(1);
    folder.write(name.substr(0, name.size() - 6) + c.suffix, recordOfThisProgram());
    logged.clear();
    // The unanswered upload leaves the envelope on disk, where its payload can be read.
    answers.assign(1, std::nullopt);
    start();
    CrashClient::flush(10);
    // Closed before the folder and logged are examined without the lock, and so that the next
    // round can start the client afresh.
    CrashClient::close();
    auto queued = names(folder.path(), ".envelope");
    ASSERT_EQ(queued.size(), c.queued ? 1u : 0u);
    EXPECT_TRUE(names(folder.path(), c.suffix).empty());
    EXPECT_EQ(logged.size(), c.logLines) << ::testing::PrintToString(logged);
    if (!c.queued) continue;
    auto frame = payloadOf(folder.path() / queued[0])["exception"]["values"][0]["stacktrace"]["frames"][0];
    EXPECT_EQ(frame.value("package", ""), fs::read_symlink("/proc/self/exe").string());
    // Without symbols the frame has no function name and value falls back to the empty string; the
    // module's path is expected either way.
    EXPECT_EQ(frame.value("function", ""), c.symbolised ? "orvane::(anonymous namespace)::whereTheCrashWas()" : "");
  }
}

// Each case begins with the same complete options and spoils one of them, so the exception can be
// put down to that change.
TEST(CrashClientStart, RefusesWhatItCannotHonour) {
  test::TemporaryFolder folder;
  struct Case {
    const char* name;
    std::function<void(CrashClient::Options&)> change;
  } cases[] = {
      {"breadcrumbs", [](auto& o) { o.maxBreadcrumbs = 100; }},
      {"failed requests", [](auto& o) { o.captureFailedRequests = true; }},
      {"network tracking", [](auto& o) { o.networkTracking = true; }},
      {"file tracing", [](auto& o) { o.fileIOTracing = true; }},
      {"performance tracing", [](auto& o) { o.automaticPerformanceTracing = true; }},
      {"log capture", [](auto& o) { o.captureLogMessages = true; }},
      {"sample rate", [](auto& o) { o.tracesSampleRate = 0.5; }},
      {"no transport", [](auto& o) { o.transport = nullptr; }},
      {"no key", [](auto& o) { o.dsn = "https://relay.example.invalid/1"; }},
      {"no project", [](auto& o) { o.dsn = "https://anykey@relay.example.invalid/"; }},
      {"not http", [](auto& o) { o.dsn = "ftp://anykey@relay.example.invalid/1"; }},
      // The queue's folder is named by the caller, never guessed.
      {"no queue folder", [](auto& o) { o.cacheFolder.reset(); }},
      {"relative queue folder", [](auto& o) { o.cacheFolder = "crash-reports"; }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(CrashClient::start([&](CrashClient::Options& o) {
      o.dsn = "https://anykey@relay.example.invalid/1";
      o.cacheFolder = folder.path();
      o.transport = [](const CrashClient::UploadRequest&) { return std::optional<int>(200); };
      c.change(o);
    }),
                 std::invalid_argument)
        << c.name;
    EXPECT_FALSE(CrashClient::queueFolder()) << c.name << ": nothing was started";
  }
  // A started client keeps a record of its own in the folder, so an empty folder shows that the
  // options are checked before it is created.
  EXPECT_TRUE(fs::is_empty(folder.path())) << "a refused start leaves no record behind";
}

}  // namespace
}  // namespace orvane
