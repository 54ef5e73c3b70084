#pragma once
// Small PDFs written on the spot, with the page tree and boxes a test asks for.
#include <optional>
#include <string>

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

}  // namespace orvane::test
