#pragma once
// Saves into a job journal from a test that runs no executor of its own: the saves run to
// their end on a private io_context, so the file holds them when the call returns.
#include <vector>

#include "PrintAgentCore/Jobs/JobJournal.hpp"

namespace orvane::test {

// Stages every record, then waits until all of them have been through a write.
void saveNow(JobJournal& journal, const std::vector<JobRecord>& records);
inline void saveNow(JobJournal& journal, const JobRecord& record) { saveNow(journal, std::vector<JobRecord>{record}); }

}  // namespace orvane::test
