#pragma once
// Replacing the whole content of a file in one step.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::files {

enum class Flush {
  none,           // a crash may lose the new content (never half of it)
  file,           // the new content is on disk; its name may still be lost to a power cut
  fileAndFolder,  // the new content is on disk under its name once replaceFile returns
};

struct ReplaceOptions {
  Flush flush = Flush::fileAndFolder;
  // The start of the temporary file's name in the same folder, before mkstemp's six letters;
  // "." + the file's name + "." when empty.
  std::string temporaryPrefix;
  // The file's mode; mkstemp's 0600 when unset.
  std::optional<mode_t> mode;
};

// The step that failed and its errno, for the caller to word for its own readers.
struct ReplaceError : std::system_error {
  enum class Step { create, write, flush, replace, openFolder, flushFolder };
  ReplaceError(Step step, std::filesystem::path path, int error);
  Step step;
  // The folder (create, openFolder, flushFolder), the temporary file (write, flush) or the file (replace).
  std::filesystem::path path;
};

// Writes `bytes` to a temporary file beside `file` and renames it over `file`: a reader, and a
// crash, sees the whole old content or the whole new one. A folder whose file system cannot
// flush folders (EINVAL, ENOTSUP) counts as flushed. Throws ReplaceError, after removing the
// temporary file; a failure to open or flush the folder comes after the rename.
void replaceFile(const std::filesystem::path& file, std::string_view bytes, const ReplaceOptions& options = {});

}  // namespace orvane::files
