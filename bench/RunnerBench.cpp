// Time from the store server handing out offers to CUPS accepting the jobs, through the whole
// runner (poll, claim, title search, download, queue look-up, submission), beside a baseline that
// only downloads the same PDF and submits it to the same queue with libcups. Needs the CUPS rig
// of rig/test (cupsd and the test backend; ORVANE_CUPS_BACKEND_DIR set). Run by hand.
#include <cups/cups.h>
#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"
#include "RunnerE2E/StoreStub.hpp"
#include "Support/CUPSRig.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

class MemoryPairingStore : public PairingStore {
 public:
  std::optional<PairingRecord> record =
      PairingRecord::paired(DeviceKey("key-bench"), "Store", std::nullopt, std::nullopt);
  std::optional<PairingRecord> load() override { return record; }
  void save(const PairingRecord& r) override { record = r; }
};

std::string jobID(int run, int n) {
  char id[48];
  std::snprintf(id, sizeof id, "paj_%08x-0000-4000-8000-%012d", run, n);
  return id;
}

std::vector<std::string> ids(int run, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(jobID(run, i));
  return out;
}

// Seconds from the offers' hand-out until CUPS accepted the last of them, through the runner.
double throughRunner(test::StoreStub& store, const std::string& queue, int run, int count) {
  char tmpl[] = "/tmp/runner-bench.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path folder = tmpl;
  asio::io_context io;
  auto agent = Agent::create(io.get_executor(),
                             PrintAgentAPI(store.baseURL(), "1.0", curlTransport({.caFile = "", .allowHTTP = true})),
                             std::make_shared<MemoryPairingStore>(), std::chrono::hours(1),
                             [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); });
  agent->start();
  auto journal = std::make_shared<JobJournal>(folder / "jobs.json", systemNow);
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
  store.offer(ids(run, count), queue);
  const auto limit = Clock::now() + std::chrono::minutes(2);
  while (accepted < count && Clock::now() < limit) io.run_for(std::chrono::milliseconds(5));
  loop.cancel();
  io.run_for(std::chrono::milliseconds(300));
  std::filesystem::remove_all(folder);
  if (accepted < count) throw std::runtime_error("the runner did not submit every job in time");
  return std::chrono::duration<double>(last - store.offeredAt()).count();
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The same work without the runner: download each PDF and hand it to CUPS, one after the other.
double baseline(const std::string& baseURL, const std::string& queue, int run, int count) {
  char tmpl[] = "/tmp/runner-bench-base.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path folder = tmpl;
  const auto start = Clock::now();
  CURL* curl = curl_easy_init();
  for (const std::string& id : ids(run, count)) {
    std::string body;
    const std::string url = baseURL + "/api/print-agent/jobs/" + id + "/pdf";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("download failed");
    const std::filesystem::path file = folder / (id + ".pdf");
    std::ofstream(file, std::ios::binary) << body;
    const std::string title = "Labelcrest label [" + id + "]";
    if (cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), file.c_str(), title.c_str(), 0, nullptr) == 0)
      throw std::runtime_error(std::string("CUPS refused the job: ") + cupsLastErrorString());
    std::filesystem::remove(file);
  }
  curl_easy_cleanup(curl);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove_all(folder);
  return seconds;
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
  test::BackendQueue queue("bench");

  int run = static_cast<int>(::getpid());
  std::printf("%-12s %14s %14s %8s\n", "offers", "runner (ms)", "baseline (ms)", "ratio");
  for (int count : {1, 100}) {
    const double viaRunner = throughRunner(store, queue.name(), ++run, count);
    const double direct = baseline(store.baseURL(), queue.name(), ++run, count);
    std::printf("%-12d %14.1f %14.1f %8.2f\n", count, viaRunner * 1000, direct * 1000, viaRunner / direct);
  }
  return 0;
}
