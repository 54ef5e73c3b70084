// Runs the job runner against a store server and the local CUPS until it is killed.
// Usage: RunnerHarness <base URL> <folder> <queue>. The folder holds the journal and the spool.
// With ORVANE_HARNESS_STOP_AT set to a point of the runner's probe ("saved claimed", "accepted",
// "saved submitted", "saved finished"), the harness writes "at <point>" to stdout the first time
// a job reaches it and then stands still, so that a test can kill it right there.
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"
#include "Support/MemoryPairingStore.hpp"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 4) {
    std::cerr << "usage: RunnerHarness <base URL> <folder> <queue>\n";
    return 2;
  }
  const std::string baseURL = argv[1];
  const std::filesystem::path folder = argv[2];
  const char* stopAt = std::getenv("ORVANE_HARNESS_STOP_AT");
  const std::string armed = stopAt ? stopAt : "";

  asio::io_context io;
  auto agent =
      Agent::create(io.get_executor(), PrintAgentAPI(baseURL, "1.0", curlTransport({.caFile = "", .allowHTTP = true})),
                    test::pairedStore("key-E2E"), std::chrono::hours(1),
                    [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); });
  agent->start();
  auto journal = std::make_shared<JobJournal>(folder / "jobs.json", systemNow);

  JobRunner::Timing timing;
  timing.checkInterval = std::chrono::milliseconds(100);
  timing.retryDelay = std::chrono::milliseconds(200);
  timing.repeatOfferDelay = std::chrono::milliseconds(100);
  auto probe = [armed](std::string_view point, const JobRecord&) {
    if (armed.empty() || point != armed) return;
    std::printf("at %s\n", armed.c_str());
    std::fflush(stdout);
    for (;;) pause();  // stands still here until killed
  };
  auto runner = JobRunner::create(agent, agent->api(), std::make_shared<CUPSPrintSystem>(), journal, folder / "spool",
                                  timing, systemNow, MonotonicClock::system(), probe);
  spawnTask(io.get_executor(), runner->run());
  std::printf("running\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
