// What the crash-reporting client adds to the start of a process: a process that starts
// without it, one that starts it on an empty queue, and one that starts it with one crash
// record to symbolise into an envelope. Each iteration is a whole process, from spawn to exit,
// that waits for the client's first pass; "StartReturns" is the part the main thread waits for.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "CrashClient/CrashClient.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;

fs::path benchFolder() {
  static fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "crash-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

void startClient(const fs::path& queue) {
  orvane::CrashClient::start([&](orvane::CrashClient::Options& o) {
    o.dsn = "https://anykey@relay.example.invalid/1";
    o.cacheFolder = queue;
    o.transport = [](const orvane::CrashClient::UploadRequest&) { return std::optional<int>(); };
    o.log = [](std::string_view) {};
  });
}

__attribute__((noinline, optnone, no_sanitize("undefined"))) void crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

int child(const std::string& mode, const fs::path& queue) {
  if (mode == "none") return 0;
  startClient(queue);
  if (mode == "crash") crash();
  orvane::CrashClient::flush(60);
  orvane::CrashClient::close();
  return 0;
}

int spawnSelf(const std::string& mode, const fs::path& queue) {
  std::string program = fs::read_symlink("/proc/self/exe").string(), flag = "--child", m = mode, q = queue.string();
  char* argv[] = {program.data(), flag.data(), m.data(), q.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// One real crash record of this program, made once.
const fs::path& crashRecord() {
  static fs::path record = [] {
    fs::path queue = benchFolder() / "template";
    fs::create_directories(queue);
    spawnSelf("crash", queue);
    for (const auto& e : fs::directory_iterator(queue))
      if (e.path().extension() == ".crash" && fs::file_size(e.path()) > 0) return e.path();
    std::abort();
  }();
  return record;
}

void BM_ProcessStart(benchmark::State& state, const std::string& mode, bool withRecord) {
  fs::path queue = benchFolder() / mode;
  if (withRecord) crashRecord();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(queue);
    fs::create_directories(queue);
    if (withRecord) fs::copy_file(crashRecord(), queue / crashRecord().filename());
    state.ResumeTiming();
    if (spawnSelf(mode, queue) != 0) state.SkipWithError("the child failed");
  }
}
BENCHMARK_CAPTURE(BM_ProcessStart, WithoutClient, std::string("none"), false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProcessStart, EmptyQueue, std::string("empty"), false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProcessStart, OneRecordToSymbolise, std::string("record"), true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartReturns(benchmark::State& state) {
  fs::path queue = benchFolder() / "in-process";
  fs::create_directories(queue);
  for (auto _ : state) {
    startClient(queue);
    state.PauseTiming();
    orvane::CrashClient::close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartReturns)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code error;
  fs::remove_all(benchFolder(), error);
  return 0;
}
