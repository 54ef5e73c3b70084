#pragma once
// The page size of a label's PDF, read with qpdf. Synchronous, keeps no state between calls and
// may be called from any thread.
#include <optional>
#include <string>

namespace orvane {

// Millimetres.
struct PageSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const PageSize&, const PageSize&) = default;
};

// The first page's media box (inherited from the page tree where the page has none, corners in
// any order), turned by /Rotate, each side rounded to hundredths of a millimetre. Nothing for a file that is missing, not a PDF, damaged beyond
// repair, password-protected, without pages or with an unusable box. Never throws, never
// writes to stderr.
std::optional<PageSize> pdfPageSize(const std::string& file);

}  // namespace orvane
