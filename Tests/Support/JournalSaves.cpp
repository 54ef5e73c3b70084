#include "Support/JournalSaves.hpp"

#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>

namespace orvane::test {

void saveNow(JobJournal& journal, const std::vector<JobRecord>& records) {
  std::vector<std::string> ids;
  for (const JobRecord& record : records) {
    journal.stage(record);
    ids.push_back(record.id);
  }
  asio::io_context io;
  bool ended = false;
  std::exception_ptr failure;
  spawnTask(
      io.get_executor(),
      [](JobJournal& journal, std::vector<std::string> ids) -> Task<void> {
        for (const std::string& id : ids) co_await journal.durable(id);
      }(journal, std::move(ids)),
      [&](std::exception_ptr e) {
        failure = e;
        ended = true;
      });
  // The write runs on the journal's own thread; the io_context has no work while it does.
  while (!ended) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane::test
