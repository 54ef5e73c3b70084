/*
 * Checks an update archive against its signature and unpacks it into a new folder. verifyArchive
 * maps the file and hands its bytes to verifySignature; unpack makes the folder, lets libarchive
 * write the tar or zip entry by entry under strict path and link rules, and then looks for the
 * program. unpack does not read the signature, so verifyArchive has to come first. Every refusal
 * is thrown as an UpdateError, and a failed unpacking removes the folder it made.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "SoftwareUpdate/Internal.hpp"

namespace orvane::update {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw UpdateError(UpdateError::Kind::archiveInvalid, "The update archive was not installed: " + why);
}

// The entry's path as plain components below the root: nothing when it is absolute, climbs
// with "..", or names the root itself. "./" prefixes and "." components are dropped.
std::optional<std::filesystem::path> relativePath(const char* raw, bool& isRoot) {
  isRoot = false;
  if (!raw || !*raw || raw[0] == '/') return std::nullopt;
  std::filesystem::path out;
  std::string_view s = raw;
  while (!s.empty()) {
    auto slash = s.find('/');
    auto part = s.substr(0, slash);
    // Refused even where the path would end up inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    // Empty parts from doubled slashes are dropped as well: "./bin//tool" becomes "bin/tool".
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  // A path such as "./" leaves no components. It is returned as an empty path with isRoot set, so
  // the caller can tell it from a refused one.
  if (out.empty()) isRoot = true;
  return out;
}

// A link target stays inside when, read from the link's own folder, it never climbs above the
// root. No entry is written below a link of the archive's own (the folder is new, so there are
// no others), so reading it by its text is exact.
bool staysInside(const std::filesystem::path& link, const char* target) {
  if (!target || !*target || target[0] == '/') return false;
  // Starts at the number of folders between the root and the link. For the link "lib/x/a", the
  // target "../../b" goes 2, 1, 0, 1 and is accepted, while "../../../b" reaches -1 and is
  // refused.
  int depth = 0;
  for (auto& part : link.parent_path()) (void)part, ++depth;
  std::string_view s = target;
  while (!s.empty()) {
    auto slash = s.find('/');
    auto part = s.substr(0, slash);
    if (part == "..") {
      // Tested at each step, so a target that leaves the root and comes back in is refused too.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return true;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

void unpackInto(const std::filesystem::path& file, const std::filesystem::path& target) {
  // Both handles free themselves, which matters because refuse() throws out of the middle of the
  // loop.
  Reader in(archive_read_new(), archive_read_free);
  Writer out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) refuse("out of memory.");
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  // The owner option is not set, so files belong to the user running the update. An entry whose
  // path already exists as a file is not written over it.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
    refuse(std::string("it cannot be read (") + archive_error_string(in.get()) + ").");

  archive_entry* entry = nullptr;
  int entries = 0;
  std::set<std::filesystem::path> links;
  for (;;) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings count as damage as well: anything but a clean header or the end of the archive
    // stops the unpacking.
    if (rc != ARCHIVE_OK) refuse(std::string("it is damaged (") + archive_error_string(in.get()) + ").");
    const char* raw = archive_entry_pathname(entry);
    bool isRoot = false;
    auto path = relativePath(raw, isRoot);
    const std::string shown = raw ? raw : "(no name)";
    if (!path) refuse("the entry “" + shown + "” points outside its folder.");
    if (archive_entry_hardlink(entry)) refuse("the entry “" + shown + "” is a hard link.");
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuse("the entry “" + shown + "” is not a file or folder.");
    if (type == AE_IFLNK && !staysInside(*path, archive_entry_symlink(entry)))
      refuse("the link “" + shown + "” leads outside its folder.");
    // The root folder exists already. Skipping it also keeps an archive that holds nothing else at
    // zero entries, and so refused as empty.
    if (isRoot) continue;
    // This and the next check keep the rule staysInside() depends on: nothing is written over or
    // below a link from the archive.
    if (links.count(*path)) refuse("the entry “" + shown + "” replaces a link.");
    // For "a/b/c" this looks up "a/b" and then "a"; the parent of a single component is empty,
    // which ends the loop.
    for (auto above = path->parent_path(); !above.empty(); above = above.parent_path())
      if (links.count(above)) refuse("the entry “" + shown + "” lies behind a link.");
    if (type == AE_IFLNK) links.insert(*path);
    // Owned by whoever installs it, never set-id, never writable by others.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    // From here the entry carries its full path below the target. The text of a link's target
    // stays as it was checked.
    archive_entry_set_pathname(entry, (target / *path).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      refuse("the entry “" + shown + "” could not be written (" + archive_error_string(out.get()) + ").");
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // Blocks come with their offset, which is passed on to the writer so that gaps in a sparse
        // file keep their place.
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) refuse(std::string("it is damaged (") + archive_error_string(in.get()) + ").");
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          refuse("the entry “" + shown + "” could not be written (" + archive_error_string(out.get()) + ").");
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      refuse("the entry “" + shown + "” could not be written (" + archive_error_string(out.get()) + ").");
    ++entries;
  }
  // Closed explicitly because libarchive sets the final modes and times of folders only here, and
  // an error from the free in the destructor would go unseen.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    refuse(std::string("it could not be written (") + archive_error_string(out.get()) + ").");
  if (entries == 0) refuse("it is empty.");
}

}  // namespace

void verifyArchive(const std::filesystem::path& file, const std::vector<std::uint8_t>& publicKey,
                   const std::vector<std::uint8_t>& signature) {
  // Differs from refuse() in the error kind, so callers can tell a bad signature from a bad
  // archive. It always throws, so the code after each check runs only when that check passed.
  auto fail = [](const std::string& why) {
    throw UpdateError(UpdateError::Kind::archiveSignatureInvalid, "The update archive was not installed: " + why);
  };
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("it cannot be opened (") + std::strerror(errno) + ").");
  struct stat st {};
  // An empty file has to be caught here, since mmap does not accept a length of zero.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    fail("it is empty.");
  }
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) fail(std::string("it cannot be read (") + std::strerror(errno) + ").");
  // The result is kept so that the mapping is released before fail() can throw.
  bool good = verifySignature(publicKey, map, static_cast<size_t>(st.st_size), signature);
  ::munmap(map, static_cast<size_t>(st.st_size));
  if (!good) fail("its signature does not match the one in the signed feed.");
}

void unpack(const std::filesystem::path& archive, const std::filesystem::path& target, const InstallLayout& layout) {
  std::error_code ec;
  // create_directory returns false for a folder that already exists, so the target is new whenever
  // unpacking starts. This stands outside the try block, so a folder that was there before is not
  // removed by the cleanup.
  if (!std::filesystem::create_directory(target, ec) || ec)
    refuse("its folder " + target.string() + " could not be made (" + ec.message() + ").");
  try {
    unpackInto(archive, target);
    struct stat st {};
    auto program = layout.programIn(target);
    // lstat does not follow links, so the program must itself be a regular file that its owner can
    // run; a link to one is refused.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
      refuse("it does not hold the program bin/" + layout.program + ".");
  } catch (...) {
    // The error code overload does not throw, so trouble while cleaning up cannot replace the
    // error being rethrown.
    std::filesystem::remove_all(target, ec);
    throw;
  }
}

}  // namespace orvane::update
