// Cost of one JobJournal::save with a journal of N records: every save sorts, encodes and
// rewrites the whole file, flushed to disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "PrintAgentCore/Jobs/JobJournal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using namespace std::chrono_literals;

// The id depends on i alone, so equal indexes give equal ids: 255 becomes
// "paj_000000ff-0000-4000-8000-000000000000".
JobRecord makeRecord(long i, Date receivedAt) {
  char id[64];
  std::snprintf(id, sizeof id, "paj_%08lx-0000-4000-8000-000000000000", i);
  JobRecord record(JobOffer{id, {"Zebra_ZD421", "Zebra at the packing desk"}, PaperChoice::named("4x6")}, receivedAt);
  record.phase = JobRecord::Phase::reported(JobResult::done());
  record.settledAt = receivedAt + 20s;
  return record;
}

void BM_JournalSave(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "journal-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string itself, so the folder's path can be taken from
  // pattern only after this call.
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path folder = pattern;
  const fs::path file = folder / "jobs.json";
  const Date now = std::chrono::system_clock::now();
  const long count = state.range(0);

  // Written directly, so setting up 10 000 records does not take 10 000 saves.
  JSON records = JSON::array();
  // Receipt times rise by one second per record: with 100 records, record 0 is 100 seconds old and
  // record 99 one second.
  for (long i = 0; i < count; ++i) records.push_back(makeRecord(i, now - std::chrono::seconds(count - i)).toJSON());
  std::ofstream(file, std::ios::binary) << JSON{{"version", 1}, {"records", records}}.dump();

  JobJournal journal(file, [now] { return now; });
  // Same id and receipt time as the middle record in the file, as the counts are even: with 100,
  // record 50, received 50 seconds ago.
  JobRecord changing = makeRecord(count / 2, now - std::chrono::seconds(count / 2));
  for (auto _ : state) journal.save(changing);
  state.SetComplexityN(count);
  // The size has to be read before the folder is removed.
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
  fs::remove_all(folder);
}

// Complexity() fits the times of the three sizes against the N given to SetComplexityN.
BENCHMARK(BM_JournalSave)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
