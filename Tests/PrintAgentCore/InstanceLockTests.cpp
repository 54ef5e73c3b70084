/*
 * Takes InstanceLock through its outcomes on real files: locked, refused because another holder
 * has the file, or unavailable with an errno. A second attempt on the same path comes from this
 * process or from a forked child. failureOf turns the constructor's exception into a value to
 * compare, and openDescriptors is read before and after an attempt so that a descriptor left open
 * shows as a changed count.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "PrintAgentCore/InstanceLock.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {

void PrintTo(const InstanceLock::Failure& failure, std::ostream* os) { *os << failure.text(); }

namespace {

namespace fs = std::filesystem;

// The iterator's own descriptor is counted in each call, so the number means something only as a
// difference between two calls.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// An empty answer means the lock was taken, and it is released again before the return because the
// lock is local to the try block. Exceptions of other types pass through and fail the test.
std::optional<InstanceLock::Failure> failureOf(const fs::path& file) {
  try {
    InstanceLock lock(file);
    return std::nullopt;
  } catch (const InstanceLock::Failure& failure) {
    return failure;
  }
}

class InstanceLockTest : public testing::Test {
 protected:
  test::TemporaryFolder temporary;
  fs::path root = temporary.path();
};

TEST_F(InstanceLockTest, CreatesMissingFoldersAndAPrivateFile) {
  fs::path file = root / "support" / "com.orvane.printagent" / "instance.lock";
  InstanceLock lock(file);
  ASSERT_TRUE(fs::is_regular_file(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int flags = ::fcntl(lock.descriptor(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// POSIX record locks belong to the process and would let the same process in twice, so a refusal
// here is a property the lock has to provide itself.
TEST_F(InstanceLockTest, SecondLockInThisProcessIsRefusedUntilTheFirstEnds) {
  fs::path file = root / "instance.lock";
  auto first = std::make_unique<InstanceLock>(file);
  std::size_t before = openDescriptors();
  EXPECT_EQ(failureOf(file), InstanceLock::Failure::heldByAnotherCopy());
  EXPECT_EQ(openDescriptors(), before) << "the refused lock's descriptor stayed open";

  first.reset();
  EXPECT_EQ(failureOf(file), std::nullopt);
  EXPECT_TRUE(fs::exists(file)) << "the lock file went away with the lock";
}

TEST_F(InstanceLockTest, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  fs::path file = root / "instance.lock";
  // 0: locked, 1: held by another copy, 2: anything else.
  auto childOutcome = [&] {
    pid_t pid = ::fork();
    // The child tells its result by exit code alone and leaves through _exit, so it runs neither
    // the remaining tests nor the fixture's destructors, which would remove the parent's folder.
    if (pid == 0) {
      int code = 2;
      try {
        InstanceLock lock(file);
        code = 0;
      } catch (const InstanceLock::Failure& failure) {
        if (failure == InstanceLock::Failure::heldByAnotherCopy()) code = 1;
      } catch (...) {
        // Any other failure: exit code 2, which the caller reports.
      }
      ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };

  {
    InstanceLock lock(file);
    EXPECT_EQ(childOutcome(), 1);
  }
  // The inner block has ended the parent's lock, so the child now gets it.
  EXPECT_EQ(childOutcome(), 0);
}

TEST_F(InstanceLockTest, UnopenableFileIsUnavailableWithTheOpenError) {
  struct Case {
    const char* name;
    fs::path file;
    int errorNumber;
  };
  // This makes a folder that is itself named instance.lock, hence EISDIR.
  fs::create_directories(root / "folder" / "instance.lock");
  std::ofstream(root / "plain") << "x";
  const Case cases[] = {
      {"a folder in place of the file", root / "folder" / "instance.lock", EISDIR},
      {"a file in place of the folder", root / "plain" / "instance.lock", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = openDescriptors();
    EXPECT_EQ(failureOf(c.file), InstanceLock::Failure::unavailable(c.errorNumber));
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(InstanceLockTest, ReleasedLockLeavesNoDescriptor) {
  fs::path file = root / "instance.lock";
  std::size_t before = openDescriptors();
  {
    InstanceLock lock(file);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(InstanceLockFailure, TextFormsAndEquality) {
  EXPECT_EQ(InstanceLock::Failure::unavailable(13).text(), "unavailable(errno: 13)");
  EXPECT_STREQ(InstanceLock::Failure::unavailable(2).what(), "unavailable(errno: 2)");
  EXPECT_EQ(InstanceLock::Failure::heldByAnotherCopy().text(), "heldByAnotherCopy");
  EXPECT_EQ(InstanceLock::Failure::unavailable(13), InstanceLock::Failure::unavailable(13));
  EXPECT_FALSE(InstanceLock::Failure::unavailable(13) == InstanceLock::Failure::unavailable(21));
  // The kind of failure counts, not just the error number behind it.
  EXPECT_FALSE(InstanceLock::Failure::unavailable(EWOULDBLOCK) == InstanceLock::Failure::heldByAnotherCopy());
}

}  // namespace
}  // namespace orvane
