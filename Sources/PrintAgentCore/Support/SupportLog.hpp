#pragma once
// The support log: the submission (a request body built once and re-sent byte for byte), the
// outcome of its upload with every text the user sees, the main-thread sender that holds a
// submission for the next attempt, and the interface of the two dialogs of the flow.
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/CUPSQueue.hpp"
#include "PrintAgentCore/Foundation/Cases.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "PrintAgentCore/Foundation/UUID.hpp"
#include "PrintAgentCore/Printers/ReportedPrinter.hpp"
#include "PrintAgentCore/Support/PrintLog.hpp"

namespace orvane {

struct SupportLogSubmission {
  // Caps in UTF-16 code units.
  static constexpr long long kMaxNoteLength = 2000;
  static constexpr long long kMaxVersionLength = 64;
  static constexpr std::size_t kMaxEntries = 5000;
  // 2 MiB less 64 KiB: above this, the oldest rows are dropped while any are left.
  static constexpr std::size_t kMaxBodyBytes = 2'031'616;

  using UUID = orvane::UUID;

  UUID id;
  std::string body;  // exactly the bytes sent

  // Builds the body; never fails (a body that cannot be encoded is empty).
  SupportLogSubmission(UUID id, const std::string& appVersion, const std::string& macosVersion,
                       const std::optional<std::string>& note, const std::vector<ReportedPrinter>& printers,
                       const std::vector<PrintLogEntry>& log);

  friend bool operator==(const SupportLogSubmission&, const SupportLogSubmission&) = default;
};

// One line of a version text: control, format and separator characters become spaces, spaces
// and tabs go from both ends, and the rest is cut to 64 UTF-16 units.
std::string oneLineVersion(const std::string& text);

// The running system as its vendor names it: PRETTY_NAME of os-release, else uname's system
// name and release. Sent as the support log's "macosVersion" (the wire key stays).
std::string operatingSystemVersionString(const std::vector<std::filesystem::path>& osRelease = {
                                             "/etc/os-release", "/usr/lib/os-release"});

class SupportLogOutcome : public CaseAccess<SupportLogOutcome> {
 public:
  // The server stored the report and the log.
  struct Sent {
    std::string reference;
  };
  // The server stored the report but not the log; with canFinish the same submission can complete it.
  struct PartlySent {
    std::string reference;
    std::string message;
    bool canFinish = false;
  };
  // No more logs from this computer for now.
  struct RateLimited {
    std::optional<double> retryAfter;
  };
  // Nothing was stored.
  struct Failed {
    std::string message;
    bool canRetry = false;
  };
  using Case = std::variant<Sent, PartlySent, RateLimited, Failed>;

  explicit SupportLogOutcome(Case value) : value_(std::move(value)) {}
  static SupportLogOutcome sent(std::string reference) { return SupportLogOutcome(Sent{std::move(reference)}); }
  static SupportLogOutcome partlySent(std::string reference, std::string message, bool canFinish) {
    return SupportLogOutcome(PartlySent{std::move(reference), std::move(message), canFinish});
  }
  static SupportLogOutcome rateLimited(std::optional<double> retryAfter) { return SupportLogOutcome(RateLimited{retryAfter}); }
  static SupportLogOutcome failed(std::string message, bool canRetry) {
    return SupportLogOutcome(Failed{std::move(message), canRetry});
  }
  // Any error of the upload or of the keyed-call gate, cancellation included: rateLimited or failed.
  static SupportLogOutcome fromError(std::exception_ptr error);

  const Case& value() const { return value_; }

  // What the outcome dialog shows, and whether it offers to try again.
  std::string title() const;
  std::string detail() const;
  bool canRetry() const;

  friend bool operator==(const SupportLogOutcome& a, const SupportLogOutcome& b);

 private:
  Case value_;
};

// The two modal dialogs of the flow. The application implements them (awaited, never blocking
// the main thread); the texts and buttons are fixed here.
class SupportPrompt {
 public:
  // What one alert shows. Buttons in order, the first is the default.
  struct Alert {
    std::string messageText;
    std::string informativeText;
    bool warning = false;
    std::vector<std::string> buttons;
    // The consent dialog's one text field (300 × 60 points).
    std::optional<std::string> fieldPlaceholder;
    double fieldWidth = 0;
    double fieldHeight = 0;
  };

  static Alert consentAlert();
  static Alert outcomeAlert(const SupportLogOutcome& outcome);
  // The answer of the consent dialog: the field's text as typed for "Send", nothing otherwise.
  static std::optional<std::string> note(std::size_t chosenButton, std::string fieldText);
  // The answer of the outcome dialog: true only for "Try Again".
  static bool triedAgain(const SupportLogOutcome& outcome, std::size_t chosenButton);

  virtual ~SupportPrompt() = default;
  // The note (possibly empty) after "Send"; nothing after "Cancel".
  virtual Task<std::optional<std::string>> askForNote() = 0;
  // True exactly when the user chose "Try Again".
  virtual Task<bool> show(SupportLogOutcome outcome) = 0;
};

// Builds and sends support logs through the agent's gate and holds a submission that did not
// get through, so the next attempt sends the very same bytes without asking again.
// Main-thread object: use it only from tasks on the agent's executor.
class SupportLogSender final : public std::enable_shared_from_this<SupportLogSender> {
 public:
  // Blocking; run off the main thread. Nothing when CUPS is out of reach.
  using QueueReader = std::function<std::optional<std::vector<CUPSQueue>>()>;

  // Registers a status observer on the agent that drops `pending` when the paired store changes.
  static std::shared_ptr<SupportLogSender> create(std::shared_ptr<Agent> agent, PrintAgentAPI api);

  const std::optional<SupportLogSubmission>& pending() const { return pending_; }
  bool isSending() const { return isSending_; }
  std::string menuTitle() const;

  // A new submission from the note, the version, the print log and the queues (read off the
  // main thread; `queues` defaults to CUPSPrinters::installedQueues). Never fails.
  // Both operations run on the agent's executor whoever awaits them, and resume the caller on its own.
  Task<SupportLogSubmission> snapshot(std::optional<std::string> note, std::string appVersion,
                                      std::vector<PrintLogEntry> log, QueueReader queues = {});
  // Uploads through the gate; every error becomes an outcome. Never throws.
  Task<SupportLogOutcome> send(SupportLogSubmission submission);

 private:
  SupportLogSender(std::shared_ptr<Agent> agent, PrintAgentAPI api);
  static Task<SupportLogSubmission> snapshotHere(std::shared_ptr<SupportLogSender> self, std::optional<std::string> note,
                                                 std::string appVersion, std::vector<PrintLogEntry> log,
                                                 QueueReader queues);
  static Task<SupportLogOutcome> sendHere(std::shared_ptr<SupportLogSender> self, SupportLogSubmission submission);

  std::shared_ptr<Agent> agent_;
  PrintAgentAPI api_;
  std::optional<SupportLogSubmission> pending_;
  bool isSending_ = false;
};

}  // namespace orvane
