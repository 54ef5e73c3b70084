/*
 * Replaces a file by writing a temporary one in the same folder and renaming it over the target.
 * The order carries the guarantee: bytes, mode, flush and close come before the rename, so a
 * failure up to there leaves the old file untouched, and the folder is flushed last to keep the
 * new name.
 */
#include "Files/ReplaceFile.hpp"

#include "Files/Descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane::files {

// The base is built first, so path.string() is read before path is moved from.
ReplaceError::ReplaceError(Step step, std::filesystem::path path, int error)
    : std::system_error(error, std::generic_category(), path.string()), step(step), path(std::move(path)) {}

namespace {

using Step = ReplaceError::Step;

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ReplaceError(Step::write, path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void replaceFile(const std::filesystem::path& file, std::string_view bytes, const ReplaceOptions& options) {
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "a.txt" has an empty parent.
  if (folder.empty()) folder = ".";
  const std::string prefix =
      options.temporaryPrefix.empty() ? "." + file.filename().string() + "." : options.temporaryPrefix;
  // mkostemp overwrites the six X in place, so name holds the real path only after the call.
  std::string name = (folder / (prefix + "XXXXXX")).string();
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) throw ReplaceError(Step::create, folder, errno);
  const std::filesystem::path temporary(name);
  try {
    writeAll(fd.get(), bytes, temporary);
    if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) throw ReplaceError(Step::write, temporary, errno);
    if (options.flush != Flush::none && ::fsync(fd.get()) != 0) throw ReplaceError(Step::flush, temporary, errno);
    // close gives up the descriptor even on error, so the destructor does not close it again.
    if (int error = fd.close()) throw ReplaceError(Step::write, temporary, error);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw ReplaceError(Step::replace, file, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (options.flush != Flush::fileAndFolder) return;
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw ReplaceError(Step::openFolder, folder, errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) throw ReplaceError(Step::flushFolder, folder, errno);
}

}  // namespace orvane::files
