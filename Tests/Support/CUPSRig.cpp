/*
 * Gives print tests real CUPS queues whose device is a folder the test controls. BackendQueue
 * creates the folder, registers a printer whose address names it, and removes both at the end.
 * Tests steer the queue through small files in that folder and learn about jobs from files that
 * appear there, so the waiting methods poll for a file to exist. CUPS itself is driven by
 * command-line tools through shell(), and cupsRigProblem tells beforehand whether the setup is
 * usable.
 */
#include "Support/CUPSRig.hpp"

#include "Support/PDFWriter.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::test {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to callers.
  return v ? v : "";
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* policyName(ErrorPolicy p) {
  switch (p) {
    case ErrorPolicy::abortJob: return "abort-job";
    case ErrorPolicy::stopPrinter: return "stop-printer";
    case ErrorPolicy::retryJob: return "retry-job";
    case ErrorPolicy::retryCurrentJob: return "retry-current-job";
  }
  return "abort-job";
}

// Keeps queues with the same label apart within one process; the process id in the name does so
// between processes.
std::atomic<int> queueCounter{0};

}  // namespace

int shell(const std::string& command, std::string* output) {
  // The pipe carries only standard output, so the redirection is needed to get lpadmin's error
  // text into the constructor's exception.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = text;
  // A command ended by a signal has no exit code and gives -1, the same as a pipe that could not
  // be opened.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string cupsRigProblem() {
  if (env("ORVANE_CUPS_BACKEND_DIR").empty() || env("ORVANE_CUPS_FIXTURES").empty())
    return "the CUPS rig is not set up: run rig/test (it sources rig/setup.d/20-cups.sh)";
  std::string out;
  shell("lpstat -r", &out);
  // The decision rests on the text lpstat prints, not on its exit code.
  if (out.find("scheduler is running") == std::string::npos) return "cupsd is not running on localhost:631";
  return "";
}

std::filesystem::path cupsFixture(std::string_view name) {
  std::string base = env("ORVANE_CUPS_FIXTURES");
  // Without the variable, the path is relative to the working directory.
  return std::filesystem::path(base.empty() ? "rig/cups" : base) / std::string(name);
}

std::filesystem::path makePDF(double widthPt, double heightPt, int rotate) {
  char box[128];
  // %g drops trailing zeros and keeps six significant digits: 288 by 432 gives "[0 0 288 432]",
  // and 283.4646 is written as 283.465.
  std::snprintf(box, sizeof box, "[0 0 %g %g]", widthPt, heightPt);
  PDFPage page;
  page.mediaBox = box;
  page.rotate = std::to_string(rotate);
  const std::string pdf = pdfBytes(page);
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-pdf.XXXXXX").string();
  // Each call gets a folder of its own, so files that are all named label.pdf do not overwrite
  // each other.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path path = std::filesystem::path(tmpl) / "label.pdf";
  std::ofstream(path, std::ios::binary) << pdf;
  return path;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    // One last look after the deadline, for a condition that came true during the final sleep.
    // Even a limit of zero tests the condition.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

BackendQueue::BackendQueue(std::string_view label, std::optional<std::filesystem::path> ppd, ErrorPolicy policy) {
  name_ = "orvane-test-" + std::string(label) + "-" + std::to_string(getpid()) + "-" + std::to_string(++queueCounter);
  folder_ = std::filesystem::path(env("ORVANE_CUPS_BACKEND_DIR")) / name_;
  // Made before the queue is registered, since the printer's address points to it.
  std::filesystem::create_directories(folder_);
  // After -p, the -E option enables the printer and lets it accept jobs; placed before -p it would
  // ask for encryption instead.
  std::string command = "lpadmin -p " + shellQuoted(name_) + " -E -v " + shellQuoted("orvanetest:" + folder_.string()) +
                        " -o printer-error-policy=" + policyName(policy);
  if (ppd) command += " -P " + shellQuoted(ppd->string());
  std::string out;
  if (shell(command, &out) != 0) throw std::runtime_error("lpadmin failed for " + name_ + ": " + out);
}

BackendQueue::~BackendQueue() {
  std::error_code ignored;
  // The hold file goes first, then the jobs and the queue, and the folder last because the queue's
  // address names it.
  std::filesystem::remove(folder_ / "hold", ignored);
  shell("cancel -a -x " + shellQuoted(name_) + "; lpadmin -x " + shellQuoted(name_));
  std::filesystem::remove_all(folder_, ignored);
}

void BackendQueue::write(const char* file, const std::string& text) { std::ofstream(folder_ / file) << text; }

void BackendQueue::setStateReasons(const std::vector<std::string>& reasons) {
  std::string text;
  // One reason per line. An empty list still writes the file, which replaces earlier reasons with
  // nothing.
  for (const std::string& r : reasons) text += r + "\n";
  write("state", text);
}
void BackendQueue::setMessage(const std::string& message) { write("message", message + "\n"); }
void BackendQueue::setExitCode(int code) { write("exit", std::to_string(code)); }
// to_string writes six decimals, so 0.5 becomes "0.500000".
void BackendQueue::setDelay(double seconds) { write("delay", std::to_string(seconds)); }
void BackendQueue::hold(bool on) {
  if (on) {
    // The file's presence is the signal and its content is empty, so releasing means deleting it.
    write("hold", "");
  } else {
    std::error_code ignored;
    std::filesystem::remove(folder_ / "hold", ignored);
  }
}

std::optional<std::string> BackendQueue::waitForJobFile(int job, std::chrono::milliseconds limit) const {
  auto path = folder_ / ("job-" + std::to_string(job) + ".pdf");
  // Running out of time gives nullopt, so a caller can tell a job that never arrived from an empty
  // one.
  if (!waitUntil([&] { return std::filesystem::exists(path); }, limit)) return std::nullopt;
  return readFile(path);
}

bool BackendQueue::waitForStart(int job, std::chrono::milliseconds limit) const {
  auto path = folder_ / ("started-" + std::to_string(job));
  return waitUntil([&] { return std::filesystem::exists(path); }, limit);
}

std::vector<std::string> BackendQueue::jobArguments(int job) const {
  std::vector<std::string> lines;
  // Does not wait: if the file is not there yet, the result is an empty list.
  std::ifstream in(folder_ / ("job-" + std::to_string(job) + ".args"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace orvane::test
