// Throughput of the job road, all as ratios from one run:
// 1. offers handed out by the store until CUPS accepted the jobs, through the whole runner (poll,
//    claim, title search, download, queue look-up, submission), beside two baselines measured in
//    the same run, one job after another: the old one downloads the same PDF and submits it with
//    cupsPrintFile2 (four IPP requests a job: two Get-Printer-Attributes, Create-Job,
//    Send-Document); the bare work downloads it and sends one Print-Job built as the runner
//    builds its own (CUPSPrintSystem::submit with the runner's options);
// 2. one offer with 0 and 10 000 settled records in the journal;
// 3. the cost per job of a burst of 100 offers with 0, 1 000 and 10 000 settled records in the
//    journal;
// 4. one journal save at 100, 1 000 and 10 000 records beside the disk's floor for the same
//    bytes (temporary file, flush, rename, flush of the folder).
// Needs the CUPS rig of rig/test (cupsd and the test backend; ORVANE_CUPS_BACKEND_DIR set).
// Run by hand: it is not a test.
#include <cups/cups.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"
#include "PrintAgentCore/Printing/PrintOptions.hpp"
#include "Support/CUPSRig.hpp"
#include "Support/JobIDs.hpp"
#include "Support/MemoryPairingStore.hpp"
#include "Support/StoreStub.hpp"
#include "Support/TemporaryFolder.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> ids(int run, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(test::jobID(i, run));
  return out;
}

// A settled record as the journal holds thousands of them after a busy month.
JobRecord settledRecord(long i, Date receivedAt) {
  char id[48];
  std::snprintf(id, sizeof id, "paj_%08lx-0000-4000-8000-ffffffffffff", i);
  JobRecord record(JobOffer{id, {"Zebra_ZD421", "Zebra at the packing desk"}, PaperChoice::named("4x6")}, receivedAt);
  record.phase = JobRecord::Phase::reported(JobResult::done());
  record.settledAt = receivedAt + std::chrono::seconds(20);
  return record;
}

// A journal file of `count` settled records, written directly rather than by `count` saves.
void writeSettledJournal(const fs::path& file, long count) {
  const Date now = systemNow();
  JSON records = JSON::array();
  for (long i = 0; i < count; ++i)
    records.push_back(settledRecord(i, now - std::chrono::seconds(3600 + count - i)).toJSON());
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << JSON{{"version", 1}, {"records", records}}.dump();
}

int nextRun() {
  static int run = static_cast<int>(::getpid()) << 8;
  return ++run;
}

struct RunnerRun {
  double seconds;
  std::uint64_t writes;
};

// From the offers' hand-out until CUPS accepted the last of them, through the runner, with a
// journal that already holds `settled` records.
RunnerRun throughRunner(test::StoreStub& store, int count, long settled = 0) {
  test::BackendQueue queue("bench");
  test::TemporaryFolder temporary;
  const fs::path folder = temporary.path();
  if (settled > 0) writeSettledJournal(folder / "jobs.json", settled);
  asio::io_context io;
  auto agent = Agent::create(io.get_executor(),
                             PrintAgentAPI(store.baseURL(), "1.0", curlTransport({.caFile = "", .allowHTTP = true})),
                             test::pairedStore("key-bench"), std::chrono::hours(1),
                             [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); });
  agent->start();
  auto journal = std::make_shared<JobJournal>(folder / "jobs.json", systemNow);
  if (journal->records().size() != static_cast<std::size_t>(settled))
    throw std::runtime_error("the prepared journal did not load");
  int accepted = 0;
  Clock::time_point last{};
  auto runner = JobRunner::create(agent, agent->api(), std::make_shared<CUPSPrintSystem>(), journal, folder / "spool",
                                  JobRunner::Timing(), systemNow, MonotonicClock::system(),
                                  [&](std::string_view point, const JobRecord&) {
                                    if (point != "accepted") return;
                                    ++accepted;
                                    last = Clock::now();
                                  });
  TaskHandle loop = spawnTask(io.get_executor(), runner->run());
  io.run_for(std::chrono::milliseconds(100));  // the first poll is waiting
  const std::uint64_t writesBefore = journal->writeCount();
  store.offer(ids(nextRun(), count), queue.name());
  const auto limit = Clock::now() + std::chrono::minutes(2);
  while (accepted < count && Clock::now() < limit) io.run_for(std::chrono::milliseconds(5));
  const std::uint64_t writes = journal->writeCount() - writesBefore;
  loop.cancel();
  io.run_for(std::chrono::milliseconds(300));
  if (accepted < count) throw std::runtime_error("the runner did not submit every job in time");
  return {seconds(last - store.offeredAt()), writes};
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Downloads each PDF and hands it to CUPS with `print`, one job after the other.
template <class Print>
double downloadAndPrint(const std::string& baseURL, int count, Print print) {
  test::BackendQueue queue("bench");
  test::TemporaryFolder temporary;
  const fs::path folder = temporary.path();
  const auto start = Clock::now();
  CURL* curl = curl_easy_init();
  for (const std::string& id : ids(nextRun(), count)) {
    std::string body;
    const std::string url = baseURL + "/api/print-agent/jobs/" + id + "/pdf";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("download failed");
    const fs::path file = folder / (id + ".pdf");
    std::ofstream(file, std::ios::binary) << body;
    print(file, queue.name(), "Labelcrest label [" + id + "]");
    fs::remove(file);
  }
  curl_easy_cleanup(curl);
  return seconds(Clock::now() - start);
}

// The old baseline: libcups' convenience call, four IPP requests a job.
double baseline(const std::string& baseURL, int count) {
  return downloadAndPrint(baseURL, count, [](const fs::path& file, const std::string& queue, const std::string& title) {
    if (cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), file.c_str(), title.c_str(), 0, nullptr) == 0)
      throw std::runtime_error(std::string("CUPS refused the job: ") + cupsLastErrorString());
  });
}

// The bare work: one Print-Job a job, the runner's own request with the runner's options.
double bareWork(const std::string& baseURL, int count) {
  CUPSPrintSystem cups;
  return downloadAndPrint(baseURL, count, [&](const fs::path& file, const std::string& queue, const std::string& title) {
    cups.submit(file.string(), queue, title, PrintOptions::actualSize());
  });
}

// One save awaited on an io_context, from the call until the waiting task is resumed.
double timedSave(asio::io_context& io, JobJournal& journal, const JobRecord& record) {
  bool ended = false;
  const auto start = Clock::now();
  auto save = [](JobJournal& journal, JobRecord record) -> Task<void> { co_await journal.save(record); };
  spawnTask(io.get_executor(), save(journal, record), [&](std::exception_ptr) { ended = true; });
  while (!ended) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return seconds(Clock::now() - start);
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("disk floor: ") + what + ": " + std::strerror(errno));
}

// The floor: the same bytes to a temporary file, flushed, renamed over the file, folder flushed.
double diskFloor(const fs::path& file, const std::string& bytes) {
  const auto start = Clock::now();
  const std::string temporary = (file.parent_path() / ".floor.tmp").string();
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open");
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "write");
    done += static_cast<std::size_t>(n);
  }
  check(::fsync(fd) == 0, "fsync");
  check(::close(fd) == 0, "close");
  check(::rename(temporary.c_str(), file.c_str()) == 0, "rename");
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(dir >= 0, "open folder");
  check(::fsync(dir) == 0, "fsync folder");
  ::close(dir);
  return seconds(Clock::now() - start);
}

struct SaveFigures {
  double save, floor;
  std::size_t bytes;
};

SaveFigures journalSave(long count, int repeats) {
  test::TemporaryFolder temporary;
  const fs::path file = temporary.path() / "jobs.json";
  writeSettledJournal(file, count);
  JobJournal journal(file, systemNow);
  asio::io_context io;
  JobRecord changing = settledRecord(count / 2, journal.find(settledRecord(count / 2, {}).id)->receivedAt);
  std::vector<double> saves, floors;
  for (int i = 0; i < repeats; ++i) {
    // A phase change of one record, as a job step makes it.
    changing.phase = JobRecord::Phase::reported(i % 2 ? JobResult::done() : JobResult::failed("Cover open"));
    saves.push_back(timedSave(io, journal, changing));
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    floors.push_back(diskFloor(temporary.path() / "floor.json", bytes));
  }
  return {median(saves), median(floors), static_cast<std::size_t>(fs::file_size(file))};
}

}  // namespace

int main() {
  if (std::string problem = test::cupsRigProblem(); !problem.empty()) {
    std::cerr << "RunnerBench: " << problem << "\n";
    return 1;
  }
  test::StoreStub store;
  store.setPDF([] {
    std::ifstream in(test::makePDF(288, 432), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());

  std::printf("Offers to CUPS acceptance: the runner against the old baseline (cupsPrintFile2) and the bare work\n"
              "(download + one Print-Job), measured side by side in this run (medians)\n");
  std::printf("%-7s %5s %12s %14s %10s %12s %10s %8s\n", "offers", "runs", "runner (ms)", "baseline (ms)", "bare (ms)",
              "vs baseline", "vs bare", "writes");
  double perJobAtZero = 0, barePerJob = 0, basePerJob = 0, bareOne = 0, baseOne = 0, runnerOne = 0;
  for (auto [count, runs] : {std::pair{1, 15}, std::pair{100, 5}}) {
    std::vector<double> viaRunner, direct, bare, writes;
    for (int i = 0; i < runs; ++i) {
      RunnerRun r = throughRunner(store, count);
      viaRunner.push_back(r.seconds);
      writes.push_back(static_cast<double>(r.writes));
      direct.push_back(baseline(store.baseURL(), count));
      bare.push_back(bareWork(store.baseURL(), count));
    }
    const double runner = median(viaRunner), base = median(direct), work = median(bare);
    if (count == 100) {
      perJobAtZero = runner / count;
      barePerJob = work / count;
      basePerJob = base / count;
    } else {
      runnerOne = runner;
      bareOne = work;
      baseOne = base;
    }
    std::printf("%-7d %5d %12.1f %14.1f %10.1f %12.2f %10.2f %8.0f\n", count, runs, runner * 1000, base * 1000,
                work * 1000, runner / base, runner / work, median(writes));
  }

  std::printf("\nOne offer by settled records in the journal (medians of 15)\n");
  std::printf("%-10s %12s %16s %12s %10s %8s\n", "records", "runner (ms)", "ratio to empty", "vs baseline", "vs bare",
              "writes");
  std::printf("%-10d %12.1f %16.2f %12.2f %10.2f %8s\n", 0, runnerOne * 1000, 1.0, runnerOne / baseOne,
              runnerOne / bareOne, "(above)");
  {
    std::vector<double> one, writes;
    for (int i = 0; i < 15; ++i) {
      RunnerRun r = throughRunner(store, 1, 10000);
      one.push_back(r.seconds);
      writes.push_back(static_cast<double>(r.writes));
    }
    const double at = median(one);
    std::printf("%-10d %12.1f %16.2f %12.2f %10.2f %8.0f\n", 10000, at * 1000, at / runnerOne, at / baseOne,
                at / bareOne, median(writes));
  }

  std::printf("\nCost per job in a burst of 100 offers, by settled records in the journal (medians of 3)\n");
  std::printf("%-10s %14s %16s %12s %10s %8s\n", "records", "per job (ms)", "ratio to empty", "vs baseline", "vs bare",
              "writes");
  std::printf("%-10d %14.2f %16.2f %12.2f %10.2f %8s\n", 0, perJobAtZero * 1000, 1.0, perJobAtZero / basePerJob,
              perJobAtZero / barePerJob, "(above)");
  for (long settled : {1000L, 10000L}) {
    std::vector<double> perJob, writes;
    for (int i = 0; i < 3; ++i) {
      RunnerRun r = throughRunner(store, 100, settled);
      perJob.push_back(r.seconds / 100);
      writes.push_back(static_cast<double>(r.writes));
    }
    const double at = median(perJob);
    std::printf("%-10ld %14.2f %16.2f %12.2f %10.2f %8.0f\n", settled, at * 1000, at / perJobAtZero, at / basePerJob,
                at / barePerJob, median(writes));
  }

  std::printf("\nOne journal save against the disk floor for the same bytes (medians of 15)\n");
  std::printf("%-10s %12s %12s %12s %8s\n", "records", "bytes", "save (ms)", "floor (ms)", "ratio");
  for (long count : {100L, 1000L, 10000L}) {
    SaveFigures f = journalSave(count, 15);
    std::printf("%-10ld %12zu %12.2f %12.2f %8.2f\n", count, f.bytes, f.save * 1000, f.floor * 1000, f.save / f.floor);
  }
  return 0;
}
