#pragma once
// Real CUPS queues for tests, on the cupsd that rig/setup.d/20-cups.sh starts. Each queue uses
// the project's test backend ("orvanetest") with a folder of its own for control files and
// received jobs; the name is unique per queue and the destructor removes queue and folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

// Why the CUPS rig cannot be used (empty when it can): rig/test not sourced, or cupsd down.
// Tests that need cupsd start with ASSERT_EQ(cupsRigProblem(), "").
std::string cupsRigProblem();

// A PPD of rig/cups: "labels.ppd" (label sizes and a custom range), "fixed.ppd" (fixed sizes,
// AirPrint), "latin1.ppd" (ISO Latin 1 paper names).
std::filesystem::path cupsFixture(std::string_view name);

// Runs a shell command; gives its exit status. Output goes to `output` when given.
int shell(const std::string& command, std::string* output = nullptr);

// Writes a one-page PDF with this MediaBox (points) and /Rotate; gives its path in a fresh temporary folder.
std::filesystem::path makePDF(double widthPt, double heightPt, int rotate = 0);

enum class ErrorPolicy { abortJob, stopPrinter, retryJob, retryCurrentJob };

class BackendQueue {
 public:
  // `ppd` empty makes a queue without a PPD.
  explicit BackendQueue(std::string_view label, std::optional<std::filesystem::path> ppd = cupsFixture("labels.ppd"),
                        ErrorPolicy policy = ErrorPolicy::abortJob);
  ~BackendQueue();
  BackendQueue(const BackendQueue&) = delete;
  BackendQueue& operator=(const BackendQueue&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Control files, read by the backend when a job reaches it.
  void setStateReasons(const std::vector<std::string>& reasons);  // e.g. {"+media-empty-error"}
  void setMessage(const std::string& message);
  void setExitCode(int code);
  void setDelay(double seconds);
  void hold(bool on);  // while on, a job stays in the backend and ignores cancel's TERM

  // The document the backend received for this job, once it arrived (polls up to `limit`).
  std::optional<std::string> waitForJobFile(int job, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // True once the job reached the backend.
  bool waitForStart(int job, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Title, user, copies and the option text that CUPS gave the backend.
  std::vector<std::string> jobArguments(int job) const;

 private:
  void write(const char* file, const std::string& text);
  std::string name_;
  std::filesystem::path folder_;
};

// Polls `condition` every 20 ms until it holds or `limit` passes; gives its last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace orvane::test
