#include "PrintAgentCore/Jobs/JobJournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "PrintAgentCore/Log.hpp"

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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, giving the error close reported (0 when none).
  int close() {
    int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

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
    } catch (const JSON::exception&) {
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

std::string encode(const std::vector<const JobRecord*>& sorted) {
  JSON records = JSON::array();
  for (const JobRecord* record : sorted) records.push_back(record->toJSON());
  JSON top = {{"version", 1}, {"records", std::move(records)}};
  // A text that is not UTF-8 is stored with U+FFFD rather than failing every save from now on.
  return top.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

void writeAll(int fd, const std::string& bytes, const std::filesystem::path& path) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Could not write", path, errno);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Temporary file in the same folder, flushed, renamed over the journal, folder flushed: a crash
// at any point leaves the whole old file or the whole new one.
void replaceAtomically(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) fail("Could not create a file in the folder", folder, errno);
  std::filesystem::path temporary(name.data());
  try {
    writeAll(fd.get(), bytes, temporary);
    if (::fsync(fd.get()) != 0) fail("Could not flush", temporary, errno);
    if (int error = fd.close()) fail("Could not write", temporary, error);
    if (::rename(temporary.c_str(), file.c_str()) != 0) fail("Could not replace", file, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail("Could not open the folder", folder, errno);
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) fail("Could not flush the folder", folder, errno);
}

}  // namespace

JobJournal::JobJournal(std::filesystem::path file, const WallClock& now) : file_(std::move(file)) { load(now()); }

void JobJournal::load(Date now) {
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
}

void JobJournal::save(const JobRecord& record) {
  records_.insert_or_assign(record.id, record);
  try {
    std::filesystem::path folder = file_.parent_path();
    if (!folder.empty()) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) fail("Could not create the folder", folder, error.value());
    }
    std::vector<const JobRecord*> sorted;
    sorted.reserve(records_.size());
    for (const auto& entry : records_) sorted.push_back(&entry.second);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const JobRecord* a, const JobRecord* b) { return a->receivedAt < b->receivedAt; });
    replaceAtomically(file_, encode(sorted));
  } catch (const SaveFailure& failure) {
    logLine("Orvane Print Agent could not save its job journal: " + failure.description);
  } catch (const std::exception& error) {
    logLine(std::string("Orvane Print Agent could not save its job journal: ") + error.what());
  }
}

}  // namespace orvane
