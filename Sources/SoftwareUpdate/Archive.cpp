#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Files/Descriptor.hpp"
#include "SoftwareUpdate/Internal.hpp"

namespace orvane::update {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw UpdateError(UpdateError::Kind::archiveInvalid, "The update archive was not installed: " + why);
}

// libarchive may report a failure without any text.
std::string withReason(const std::string& what, archive* a) {
  const char* text = archive_error_string(a);
  if (text && *text) return what + " (" + text + ").";
  if (int error = archive_errno(a); error > 0) return what + " (" + std::strerror(error) + ").";
  return what + ".";
}

std::string sizeText(std::uint64_t bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// An entry's name as a log line can hold it.
std::string shownName(const char* raw) {
  if (!raw) return "(no name)";
  std::string out = raw;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// The entry's path as plain components below the root: nothing when it is absolute or climbs
// with ".."; empty for the root itself. "./" prefixes and "." components are dropped.
std::optional<std::vector<std::string>> relativePath(const char* raw) {
  if (!raw || !*raw || raw[0] == '/') return std::nullopt;
  std::vector<std::string> out;
  std::string_view s = raw;
  while (!s.empty()) {
    auto slash = s.find('/');
    auto part = s.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// What the archive has put in the version folder so far, as a tree: every entry, the folders
// above them, and the paths that links were resolved through.
struct Node {
  enum class Kind { none, folder, file, link } kind = Kind::none;
  Node* parent = nullptr;
  std::map<std::string, std::unique_ptr<Node>> children;
  // A link: where it leads, below the root, through no other link.
  std::vector<std::string> resolved;
  // A link's target passed through here on its way on: a link made here later would change where
  // that one leads.
  bool passedThrough = false;

  Node* child(const std::string& name) {
    auto& slot = children[name];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->parent = this;
    }
    return slot.get();
  }
};

// As many links in a row as the system follows before it gives up (ELOOP).
constexpr std::size_t kMaxLinksInARow = 40;

class Tree {
 public:
  // The node of `path` (made as needed); nothing when an entry lies behind a link.
  Node* place(const std::vector<std::string>& path) {
    Node* at = &root_;
    for (const auto& part : path) {
      if (at->kind == Node::Kind::link) return nullptr;
      at = at->child(part);
    }
    return at;
  }

  // Where a link in `folder` to `target` leads, through every link already in place: its
  // components below the root, or nothing when it leads out of the root, too deep or round in a
  // loop. Only the last component of what a link leads to can become a link later (the others
  // are passed through, and refused as links), so following that one keeps the answer exact.
  std::optional<std::vector<std::string>> resolve(std::vector<std::string> folder, const char* target) {
    if (!target || !*target || target[0] == '/') return std::nullopt;
    std::vector<std::string> parts;
    for (std::string_view s = target; !s.empty();) {
      auto slash = s.find('/');
      auto part = s.substr(0, slash);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (parts.size() > kMaxUnpackedDepth) return std::nullopt;
      if (slash == std::string_view::npos) break;
      s.remove_prefix(slash + 1);
    }
    std::vector<std::string> at = std::move(folder);
    Node* node = nodeOf(at);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "..") {
        if (at.empty()) return std::nullopt;
        at.pop_back();
        node = node->parent;
        continue;
      }
      at.push_back(parts[i]);
      if (at.size() > kMaxUnpackedDepth) return std::nullopt;
      node = node->child(parts[i]);
      // Where a link leads may end at a link made after it: follow those too, as the system does
      // (up to its own limit on links in a row), and keep the end for the next time.
      std::vector<Node*> followed;
      while (node->kind == Node::Kind::link) {
        if (followed.size() == kMaxLinksInARow) return std::nullopt;
        followed.push_back(node);
        at = node->resolved;
        node = nodeOf(at);
      }
      for (Node* link : followed) link->resolved = at;
      if (i + 1 < parts.size()) node->passedThrough = true;
    }
    return at;
  }

 private:
  Node* nodeOf(const std::vector<std::string>& path) {
    Node* at = &root_;
    for (const auto& part : path) at = at->child(part);
    return at;
  }

  Node root_;
};

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

void unpackInto(const std::filesystem::path& file, const std::filesystem::path& target, const UnpackLimits& limits) {
  Reader in(archive_read_new(), archive_read_free);
  Writer out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) refuse("out of memory.");
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
    refuse(withReason("it cannot be read", in.get()));

  archive_entry* entry = nullptr;
  std::size_t entries = 0, written = 0;
  std::uint64_t total = 0;  // bytes unpacked, holes of sparse files included
  const std::string tooLarge = "it unpacks to more than " + sizeText(limits.bytes) + ".";
  Tree tree;
  for (;;) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) refuse(withReason("it is damaged", in.get()));
    if (++entries > limits.entries) refuse("it holds more than " + std::to_string(limits.entries) + " entries.");
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = shownName(raw);
    auto path = relativePath(raw);
    if (!path) refuse("the entry “" + shown + "” points outside its folder.");
    if (path->size() > kMaxUnpackedDepth)
      refuse("an entry lies deeper than " + std::to_string(kMaxUnpackedDepth) + " folders.");
    if (archive_entry_hardlink(entry)) refuse("the entry “" + shown + "” is a hard link.");
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuse("the entry “" + shown + "” is not a file or folder.");
    if (path->empty()) continue;  // the root itself
    Node* node = tree.place(*path);
    if (!node) refuse("the entry “" + shown + "” lies behind a link.");
    if (node->kind == Node::Kind::link) refuse("the entry “" + shown + "” replaces a link.");
    if (type == AE_IFLNK) {
      if (node->kind != Node::Kind::none) refuse("the link “" + shown + "” replaces an entry.");
      if (node->passedThrough) refuse("the link “" + shown + "” changes where an earlier link leads.");
      auto folder = *path;
      folder.pop_back();
      auto resolved = tree.resolve(std::move(folder), archive_entry_symlink(entry));
      if (!resolved) refuse("the link “" + shown + "” leads outside its folder.");
      node->kind = Node::Kind::link;
      node->resolved = std::move(*resolved);
    } else {
      node->kind = type == AE_IFDIR ? Node::Kind::folder : Node::Kind::file;
    }
    for (Node* above = node->parent; above && above->kind == Node::Kind::none; above = above->parent)
      above->kind = Node::Kind::folder;

    // Checked before anything is written: a sparse file declares its whole size.
    const std::uint64_t before = total;
    std::uint64_t extent = 0;
    if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
      la_int64_t declared = archive_entry_size(entry);
      if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.bytes - before) refuse(tooLarge);
      extent = static_cast<std::uint64_t>(declared);
    }
    // Owned by whoever installs it, never set-id, never writable by others.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    std::filesystem::path destination = target;
    for (const auto& part : *path) destination /= part;
    archive_entry_set_pathname(entry, destination.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      refuse(withReason("the entry “" + shown + "” could not be written", out.get()));
    ++written;
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) refuse(withReason("it is damaged", in.get()));
        if (offset < 0 || size > limits.bytes || static_cast<std::uint64_t>(offset) > limits.bytes - size ||
            static_cast<std::uint64_t>(offset) + size > limits.bytes - before)
          refuse(tooLarge);
        extent = std::max<std::uint64_t>(extent, static_cast<std::uint64_t>(offset) + size);
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          refuse(withReason("the entry “" + shown + "” could not be written", out.get()));
      }
    }
    total = before + extent;
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      refuse(withReason("the entry “" + shown + "” could not be written", out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) refuse(withReason("it could not be written", out.get()));
  if (written == 0) refuse("it is empty.");
}

}  // namespace

void verifyArchive(const std::filesystem::path& file, const std::vector<std::uint8_t>& publicKey,
                   const std::vector<std::uint8_t>& signature) {
  auto fail = [](const std::string& why) {
    throw UpdateError(UpdateError::Kind::archiveSignatureInvalid, "The update archive was not installed: " + why);
  };
  files::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(std::string("it cannot be opened (") + std::strerror(errno) + ").");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size == 0) fail("it is empty.");
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) fail(std::string("it cannot be read (") + std::strerror(errno) + ").");
  bool good = verifySignature(publicKey, map, static_cast<size_t>(st.st_size), signature);
  ::munmap(map, static_cast<size_t>(st.st_size));
  if (!good) fail("its signature does not match the one in the signed feed.");
}

void unpack(const std::filesystem::path& archive, const std::filesystem::path& target, const InstallLayout& layout,
            const UnpackLimits& limits) {
  std::error_code ec;
  if (!std::filesystem::create_directory(target, ec) || ec)
    refuse("its folder " + target.string() + " could not be made (" + ec.message() + ").");
  try {
    unpackInto(archive, target, limits);
    struct stat st {};
    auto program = layout.programIn(target);
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
      refuse("it does not hold the program bin/" + layout.program + ".");
  } catch (...) {
    std::filesystem::remove_all(target, ec);
    throw;
  }
}

}  // namespace orvane::update
