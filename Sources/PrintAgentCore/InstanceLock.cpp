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

// Opens or creates `file`, its folder made first (errors ignored).
int openLockFile(const std::filesystem::path& file) {
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw InstanceLock::Failure::unavailable(errno);
  return fd;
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

InstanceLock::InstanceLock(const std::filesystem::path& file) : descriptor_(openLockFile(file)) {
  // A throw here closes the descriptor with the member that owns it.
  if (::flock(descriptor_.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK by its name: the number differs between systems.
    if (errno == EWOULDBLOCK) throw Failure::heldByAnotherCopy();
    throw Failure::unavailable(errno);
  }
}

InstanceLock::~InstanceLock() = default;

}  // namespace orvane
