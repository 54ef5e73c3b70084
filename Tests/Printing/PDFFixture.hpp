#pragma once
// Small PDFs written on the spot, with the page tree and boxes a test asks for.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/PDFWriter.hpp"

namespace orvane::test {

// A folder removed with everything in it when the object goes.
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

}  // namespace orvane::test
