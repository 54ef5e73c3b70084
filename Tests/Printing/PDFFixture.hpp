#pragma once
// Small PDFs written on the spot, with the page tree and boxes a test asks for.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct PDFPage {
  std::optional<std::string> mediaBox = "[0 0 288 432]";  // raw PDF text of the array
  std::optional<std::string> cropBox;
  std::optional<std::string> rotate;
  // Set on the root Pages node, for the page to inherit.
  std::optional<std::string> inheritedMediaBox;
  std::optional<std::string> inheritedRotate;
  // Put the page under an intermediate Pages node that follows an empty one.
  bool nested = false;
};

// The bytes of a complete PDF with a correct cross-reference table.
std::string pdfBytes(const PDFPage& page);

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
