#pragma once
// At most one copy of the agent per user: an exclusive flock on a file in the support folder,
// held for as long as the object lives.
#include <exception>
#include <filesystem>
#include <string>
#include <variant>

#include "Files/Descriptor.hpp"

namespace orvane {

class InstanceLock final {
 public:
  class Failure : public std::exception {
   public:
    // Opening the file failed, or locking failed for a reason other than another holder.
    struct Unavailable {
      int errorNumber = 0;
    };
    // Another open file description (another copy of the agent) holds the lock.
    struct HeldByAnotherCopy {};
    using Case = std::variant<Unavailable, HeldByAnotherCopy>;

    explicit Failure(Case value);
    static Failure unavailable(int errorNumber) { return Failure(Unavailable{errorNumber}); }
    static Failure heldByAnotherCopy() { return Failure(HeldByAnotherCopy{}); }

    const Case& value() const { return value_; }
    // "unavailable(errno: 13)" or "heldByAnotherCopy".
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const Failure& a, const Failure& b);

   private:
    Case value_;
    std::string text_;
  };

  // Creates the containing folder (errors ignored), opens or creates `file` (mode 0600,
  // close-on-exec) and locks it without waiting. Throws only Failure; on failure no
  // descriptor stays open.
  explicit InstanceLock(const std::filesystem::path& file);
  // Closing the descriptor releases the lock; the file stays.
  ~InstanceLock();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  int descriptor() const { return descriptor_.get(); }

 private:
  files::Descriptor descriptor_;
};

}  // namespace orvane
