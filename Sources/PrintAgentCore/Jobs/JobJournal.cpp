#include "PrintAgentCore/Jobs/JobJournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "Files/Descriptor.hpp"
#include "Files/ReplaceFile.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"

namespace orvane {
namespace {

constexpr auto kRetention = std::chrono::seconds(2'592'000);  // 30 days

// A failed step of a save, with the text that goes into the log line.
struct SaveFailure {
  std::string description;
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw SaveFailure{what + " \xE2\x80\x9C" + path.string() + "\xE2\x80\x9D: " + std::strerror(error)};
}

using FileDescriptor = files::Descriptor;

enum class ReadOutcome { read, missing, unreadable };

// The whole file, or why not. Only a regular file is read: a FIFO or a device would block or
// never end.
ReadOutcome readWholeFile(const std::filesystem::path& path, std::string& bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadOutcome::missing : ReadOutcome::unreadable;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadOutcome::unreadable;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::unreadable;
    if (n == 0) return ReadOutcome::read;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The top level of the file: {"version": <integer>, "records": [...]}; nullopt when it does not
// decode. Elements that are not records are left out, in file order otherwise.
std::optional<std::vector<JobRecord>> decode(const std::string& bytes) {
  JSON top;
  try {
    top = json::parse(bytes);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
  if (!top.is_object()) return std::nullopt;
  auto version = top.find("version");
  if (version == top.end() || !version->is_number_integer()) return std::nullopt;
  auto elements = top.find("records");
  if (elements == top.end() || !elements->is_array()) return std::nullopt;
  std::vector<JobRecord> records;
  for (const JSON& element : *elements) {
    try {
      records.push_back(JobRecord::fromJSON(element));
    } catch (const DecodingError&) {
      // A record this version cannot read is passed over; the others still count.
    } catch (const JSON::exception&) {
      // Not of a record's shape: left out too.
    }
  }
  return records;
}

bool isExpired(const JobRecord& record, Date now) {
  if (!record.isSettled()) return false;
  Date settled = record.settledAt.value_or(record.receivedAt);
  return now - settled >= kRetention;
}

void moveAside(const std::filesystem::path& file, Date now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::filesystem::path aside = file;
  aside += ".unreadable-" + std::to_string(seconds);
  std::error_code ignored;
  std::filesystem::rename(file, aside, ignored);
}

// Flushed with its folder: a crash at any point leaves the whole old file or the whole new one.
void replaceAtomically(const std::filesystem::path& file, const std::string& bytes) {
  using Step = files::ReplaceError::Step;
  try {
    files::replaceFile(file, bytes);
  } catch (const files::ReplaceError& e) {
    const char* what = "Could not write";
    switch (e.step) {
      case Step::create: what = "Could not create a file in the folder"; break;
      case Step::write: what = "Could not write"; break;
      case Step::flush: what = "Could not flush"; break;
      case Step::replace: what = "Could not replace"; break;
      case Step::openFolder: what = "Could not open the folder"; break;
      case Step::flushFolder: what = "Could not flush the folder"; break;
    }
    fail(what, e.path, e.code().value());
  }
}


// The one writer of every journal: writes of the file never run on the main thread and never
// wait behind CUPS calls in the blocking pool. Never destroyed: joining it at exit would hand a
// finished write back to an executor that is already gone. A write cut off by the exit leaves
// the old file and a temporary one, which the next load removes.
asio::thread_pool& writerThread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

using Piece = std::shared_ptr<const std::string>;

// A record as it stands in the file. A text that is not UTF-8 is stored with U+FFFD rather
// than failing every save from now on.
Piece encodeRecord(const JobRecord& record) {
  return std::make_shared<const std::string>(record.toJSON().dump(-1, ' ', false, JSON::error_handler_t::replace));
}

// The whole file from the records' texts in file order: byte for byte what encoding the top
// level {"version": 1, "records": [...]} at once gives (its keys come out sorted).
std::string assemble(const std::vector<Piece>& pieces) {
  static constexpr std::string_view head = "{\"records\":[", tail = "],\"version\":1}";
  std::size_t size = head.size() + tail.size() + pieces.size();
  for (const Piece& piece : pieces) size += piece->size();
  std::string bytes;
  bytes.reserve(size);
  bytes += head;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) bytes += ',';
    bytes += *pieces[i];
  }
  bytes += tail;
  return bytes;
}

// One write, on the writer thread: the text of the failure, or nullopt when the file is on disk.
std::optional<std::string> writeJournal(const std::filesystem::path& file, const std::vector<Piece>& pieces) {
  try {
    std::filesystem::path folder = file.parent_path();
    if (!folder.empty()) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) fail("Could not create the folder", folder, error.value());
    }
    replaceAtomically(file, assemble(pieces));
    return std::nullopt;
  } catch (const SaveFailure& failure) {
    return failure.description;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// ".jobs.json.XXXXXX" (mkstemp's six letters or digits) beside the journal: a temporary file
// of a save that was killed before its rename. Nothing else may write such a name.
bool isLeftover(const std::string& name, const std::string& journalName) {
  const std::string prefix = "." + journalName + ".";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void removeLeftovers(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const std::string journalName = file.filename().string();
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    if (!isLeftover(entry.path().filename().string(), journalName)) continue;
    std::error_code ignored;
    if (entry.symlink_status(ignored).type() == std::filesystem::file_type::regular)
      std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace

// What the writer shares with the journal: it outlives a journal whose write is still under way.
struct JobJournal::Writer {
  std::filesystem::path file;
  // Every record's text in file order: ascending receipt, then id.
  std::map<std::pair<Date, std::string>, Piece> pieces;
  // The number of each id's latest change; changes are numbered from 1 on.
  std::map<std::string, std::uint64_t> changes;
  std::uint64_t staged = 0;   // the latest change
  std::uint64_t written = 0;  // every change up to this one has been through a write
  std::uint64_t onDisk = 0;   // every change up to this one is in the file: a write holds them all
  std::uint64_t writes = 0;
  bool running = false;
  struct Waiter {
    std::uint64_t change;
    asio::steady_timer* timer;
  };
  std::list<Waiter*> waiters;

  void startOn(const asio::any_io_executor& executor, const std::shared_ptr<Writer>& self) {
    if (running || written >= staged) return;
    running = true;
    spawnTask(executor, run(self));
  }

  // Writes until nothing is pending; changes staged during a write go into the next one.
  static Task<void> run(std::shared_ptr<Writer> self) {
    while (self->written < self->staged) {
      const std::uint64_t upTo = self->staged;
      std::vector<Piece> parts;
      parts.reserve(self->pieces.size());
      for (const auto& [key, piece] : self->pieces)
        if (piece) parts.push_back(piece);
      std::optional<std::string> failure;
      try {
        failure = co_await offload(writerThread(),
                                   [file = self->file, parts = std::move(parts)] { return writeJournal(file, parts); });
      } catch (const std::exception& error) {
        failure = error.what();
      } catch (...) {
        failure = "unknown failure";
      }
      if (failure)
        logLine("Orvane Print Agent could not save its job journal: " + *failure);
      else
        self->onDisk = upTo;
      self->written = upTo;
      ++self->writes;
      for (Waiter* waiter : self->waiters)
        if (waiter->change <= upTo) waiter->timer->cancel();
    }
    self->running = false;
  }
};

JobJournal::JobJournal(std::filesystem::path file, const WallClock& now)
    : file_(std::move(file)), writer_(std::make_shared<Writer>()) {
  writer_->file = file_;
  load(now());
}

JobJournal::~JobJournal() = default;

void JobJournal::load(Date now) {
  removeLeftovers(file_);
  std::string bytes;
  switch (readWholeFile(file_, bytes)) {
    case ReadOutcome::missing:
      return;
    case ReadOutcome::unreadable:
      // Kept under a name of its own rather than overwritten by the next save.
      moveAside(file_, now);
      return;
    case ReadOutcome::read:
      break;
  }
  auto decoded = decode(bytes);
  if (!decoded) {
    moveAside(file_, now);
    return;
  }
  // Pruning comes before keying, so a pruned later record lets an earlier one of its id stand.
  for (JobRecord& record : *decoded) {
    if (isExpired(record, now)) continue;
    records_.insert_or_assign(record.id, std::move(record));
  }
  // Encoded once here, so that a later write encodes only what changed.
  for (const auto& [id, record] : records_) encode(record);
}

const JobRecord* JobJournal::find(const std::string& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

void JobJournal::encode(const JobRecord& record) {
  try {
    writer_->pieces.insert_or_assign({record.receivedAt, record.id}, encodeRecord(record));
    unencoded_.erase(record.id);
  } catch (const std::exception& error) {
    // The file keeps the record's previous text until a later change encodes it.
    unencoded_.insert(record.id);
    logLine(std::string("Orvane Print Agent could not save its job journal: ") + error.what());
  }
}

void JobJournal::stage(const JobRecord& record) {
  auto it = records_.find(record.id);
  if (it == records_.end()) {
    records_.emplace(record.id, record);
  } else {
    // A dropped record replaced by a new offer of the same job has a receipt of its own.
    if (it->second.receivedAt != record.receivedAt) writer_->pieces.erase({it->second.receivedAt, record.id});
    it->second = record;
  }
  for (auto retry = unencoded_.begin(); retry != unencoded_.end();) {
    const std::string id = *retry++;
    if (id != record.id) encode(records_.at(id));
  }
  encode(record);
  writer_->changes[record.id] = ++writer_->staged;
}

void JobJournal::startWriting(const asio::any_io_executor& executor) { writer_->startOn(executor, writer_); }

Task<bool> JobJournal::durable(std::string id) {
  std::shared_ptr<Writer> writer = writer_;
  auto change = writer->changes.find(id);
  // A record loaded from the file and never changed since is on disk as it stands.
  if (change == writer->changes.end()) co_return true;
  // A record that could not be encoded is not in the file as it stands, whatever is written.
  // Read now: the journal itself may be gone once the write ends.
  const bool encoded = !unencoded_.contains(id);
  if (change->second <= writer->written) co_return encoded && change->second <= writer->onDisk;
  const std::uint64_t awaited = change->second;
  const auto executor = co_await asio::this_coro::executor;
  writer->startOn(executor, writer);
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  Writer::Waiter waiter{awaited, &timer};
  auto entry = writer->waiters.insert(writer->waiters.end(), &waiter);
  struct Leave {
    std::list<Writer::Waiter*>& waiters;
    std::list<Writer::Waiter*>::iterator entry;
    ~Leave() { waiters.erase(entry); }
  } leave{writer->waiters, entry};
  while (writer->written < awaited) {
    // The writer wakes this wait by cancelling the timer; so does the task's cancellation,
    // which the next wait then throws.
    asio::error_code woken;
    try {
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    } catch (const asio::system_error&) {
      throw Cancelled();
    }
  }
  co_return encoded && awaited <= writer->onDisk;
}

Task<bool> JobJournal::save(const JobRecord& record) {
  stage(record);
  return durable(record.id);
}

std::uint64_t JobJournal::writeCount() const { return writer_->writes; }

}  // namespace orvane
