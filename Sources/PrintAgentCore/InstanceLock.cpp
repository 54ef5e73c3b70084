/*
 * The constructor ends either with an open, locked descriptor or with a thrown Failure. A Failure
 * builds its text once from its case, so what() can return a pointer into the object without
 * allocating.
 */
#include "PrintAgentCore/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {
namespace {

std::string textForm(const InstanceLock::Failure::Case& value) {
  if (auto* unavailable = std::get_if<InstanceLock::Failure::Unavailable>(&value))
    return "unavailable(errno: " + std::to_string(unavailable->errorNumber) + ")";
  return "heldByAnotherCopy";
}

}  // namespace

// The text is made from value_, not from the moved-from parameter; this needs value_ declared
// before text_.
InstanceLock::Failure::Failure(Case value) : value_(value), text_(textForm(value_)) {}

bool operator==(const InstanceLock::Failure& a, const InstanceLock::Failure& b) {
  if (a.value_.index() != b.value_.index()) return false;
  if (auto* x = std::get_if<InstanceLock::Failure::Unavailable>(&a.value_))
    return x->errorNumber == std::get<InstanceLock::Failure::Unavailable>(b.value_).errorNumber;
  return true;
}

InstanceLock::InstanceLock(const std::filesystem::path& file) {
  std::error_code ignored;
  // A folder that could not be made shows up as the errno of the open below.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);

  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure::unavailable(errno);

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close, which may overwrite errno. The close is needed because a constructor that
    // throws never runs its destructor.
    int error = errno;
    ::close(fd);
    // EWOULDBLOCK by its name: the number differs between systems.
    if (error == EWOULDBLOCK) throw Failure::heldByAnotherCopy();
    throw Failure::unavailable(error);
  }
  descriptor_ = fd;
}

InstanceLock::~InstanceLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace orvane
