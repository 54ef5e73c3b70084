#pragma once
#include <filesystem>
#include <string>

namespace orvane::test {

// A folder of its own (under $ORVANE_TEST_TMP when the rig sets it), removed with everything in
// it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a file of that name and gives its path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace orvane::test
