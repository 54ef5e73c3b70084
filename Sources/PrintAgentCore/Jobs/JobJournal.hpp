#pragma once
// Every job record the agent holds, keyed by job id, mirrored to one JSON file ("jobs.json").
// Main-thread object: no locks. Saves are group-committed: changes go to one writer, which
// writes everything pending in one atomic replace off the main thread (one flush of the file,
// one of its folder) and then resumes every task that waits for them. Each record keeps its
// encoded form, so a write encodes only the records that changed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "PrintAgentCore/Jobs/JobRecord.hpp"

namespace orvane {

class JobJournal {
 public:
  using Records = std::map<std::string, JobRecord>;

  // Loads `file` once, here; never throws. `now` is read once: settled records 30 days old
  // or more are pruned against it, and a file that cannot be read or decoded is moved aside
  // as <file>.unreadable-<seconds of now> so that the next save does not overwrite it.
  // Temporary files that a killed save left beside the journal are removed.
  JobJournal(std::filesystem::path file, const WallClock& now);
  ~JobJournal();

  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // Every record, read-only and live: it reflects every change at once, also those that are
  // not on disk yet. Copy it to keep a moment's state across a suspension.
  const Records& records() const { return records_; }
  // The record of `id`, or nullptr; valid until the journal next changes.
  const JobRecord* find(const std::string& id) const;

  // Inserts or replaces the record under its id at once and queues it for the next write.
  // Never suspends; never throws.
  void stage(const JobRecord& record);
  // Starts the writer on `executor` when staged changes wait and no write is under way, for a
  // caller that goes on without waiting. A write takes everything staged before it starts.
  void startWriting(const asio::any_io_executor& executor);
  // Returns once the latest change staged for `id` has been through a write of the file: true
  // when it is on disk, false when that write failed and was logged (the record stays in memory
  // and the next write tries again). Starts the writer on the caller's executor when nothing is
  // writing. Throws only the caller's cancellation, and the write goes on without it.
  [[nodiscard]] Task<bool> durable(std::string id);
  // stage(record) at once, then durable(record.id).
  [[nodiscard]] Task<bool> save(const JobRecord& record);

  // Writes of the file that have ended, successful or not.
  std::uint64_t writeCount() const;

  std::vector<struct PrintLogEntry> printLog(Date now) const;  // rows of the last 30 days, newest first; Support/PrintLog.hpp

 private:
  struct Writer;

  void load(Date now);
  void encode(const JobRecord& record);

  std::filesystem::path file_;
  Records records_;
  std::set<std::string> unencoded_;  // ids whose text could not be made; tried again at the next change
  std::shared_ptr<Writer> writer_;
};

}  // namespace orvane
