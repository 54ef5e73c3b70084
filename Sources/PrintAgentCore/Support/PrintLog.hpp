#pragma once
// The user-facing history of print jobs: one row per job received in the last 30 days, newest
// first, derived on demand from the job journal and never stored. Rows are plain values.
#include <optional>
#include <string>
#include <string_view>

#include "PrintAgentCore/Foundation/JSON.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRecord.hpp"

namespace orvane {

struct PrintLogEntry {
  // Caps in UTF-16 code units; a character is never split.
  static constexpr long long kMaxPrinterNameLength = 200;
  static constexpr long long kMaxPaperLength = 128;
  static constexpr long long kMaxMessageLength = 500;
  // How far back the log reaches, in seconds (30 days).
  static constexpr long long kWindowSeconds = 2'592'000;

  // `expired` is never produced here; it is accepted when a row is read.
  enum class Outcome { done, failed, cancelled, expired, unknown };
  static std::string_view rawValue(Outcome outcome);
  static std::optional<Outcome> outcomeFromRaw(std::string_view raw);

  std::string at;  // receipt, YYYY-MM-DDThh:mm:ssZ
  std::string printerName;
  std::optional<std::string> paper;  // absent for the printer's default
  Outcome outcome = Outcome::unknown;
  std::optional<std::string> message;
  std::string jobId;

  PrintLogEntry() = default;
  // One row from one record; cannot fail.
  explicit PrintLogEntry(const JobRecord& record);

  // Exactly the six keys in field order; an absent paper or message is written as null.
  OrderedJSON toJSON() const;
  // "at", "printerName", "outcome" and "jobId" are required; "paper" and "message" may be
  // missing or null. Throws DecodingError.
  static PrintLogEntry fromJSON(const JSON& value);

  // The row as one menu line: time (the user's locale and time zone; `at` as stored when it is
  // no date), printer and outcome joined by " · ", at most 90 user-perceived characters.
  std::string menuLine() const;

  friend bool operator==(const PrintLogEntry& a, const PrintLogEntry& b);
};

}  // namespace orvane
