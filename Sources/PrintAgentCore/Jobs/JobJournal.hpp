#pragma once
// Every job record the agent holds, keyed by job id, mirrored to one JSON file ("jobs.json").
// Main-thread object: no locks. File I/O is synchronous.
#include <filesystem>
#include <map>
#include <string>

#include "PrintAgentCore/Dates.hpp"
#include "PrintAgentCore/Jobs/JobRecord.hpp"

namespace orvane {

class JobJournal {
 public:
  using Records = std::map<std::string, JobRecord>;

  // Loads `file` once, here; never throws. `now` is read once: settled records 30 days old
  // or more are pruned against it, and a file that cannot be read or decoded is moved aside
  // as <file>.unreadable-<seconds of now> so that the next save does not overwrite it.
  JobJournal(std::filesystem::path file, const WallClock& now);

  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // A copy of every record, reflecting every save made before.
  Records records() const { return records_; }

  // Inserts or replaces the record under its id, then rewrites the whole file atomically
  // (the old journal or the new one, never a partial file). A failure to write is logged;
  // the record stays in memory and the next save writes it again. Never throws.
  void save(const JobRecord& record);
  std::vector<struct PrintLogEntry> printLog(Date now) const;  // rows of the last 30 days, newest first; Support/PrintLog.hpp

 private:
  void load(Date now);

  std::filesystem::path file_;
  Records records_;
};

}  // namespace orvane
