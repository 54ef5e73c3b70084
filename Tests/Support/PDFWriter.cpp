/*
 * Collects the object bodies first, then writes them in order while noting each byte offset, and
 * builds the cross-reference table and trailer from those offsets. Position fixes an object's
 * number: 1 catalog, 2 root Pages, 3 page, 4 content, with 5 and 6 only when nested.
 */
#include "Support/PDFWriter.hpp"

#include <cstdio>
#include <vector>

namespace orvane::test {

std::string pdfBytes(const PDFPage& page) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  std::string rootPages = "<< /Type /Pages /Count 1";
  if (page.inheritedMediaBox) rootPages += " /MediaBox " + *page.inheritedMediaBox;
  if (page.inheritedRotate) rootPages += " /Rotate " + *page.inheritedRotate;
  std::string leaf = "<< /Type /Page /Parent " + std::string(page.nested ? "5" : "2") + " 0 R /Contents 4 0 R";
  if (page.mediaBox) leaf += " /MediaBox " + *page.mediaBox;
  if (page.cropBox) leaf += " /CropBox " + *page.cropBox;
  if (page.rotate) leaf += " /Rotate " + *page.rotate;
  leaf += " >>";
  // The empty node 6 is listed before node 5, so a reader that only descends into the first kid
  // finds no page.
  rootPages += page.nested ? " /Kids [6 0 R 5 0 R] >>" : " /Kids [3 0 R] >>";
  std::string content = "0 0 m 10 10 l S";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(rootPages);
  objects.push_back(leaf);
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  if (page.nested) {
    objects.push_back("<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [3 0 R] >>");
    objects.push_back("<< /Type /Pages /Parent 2 0 R /Count 0 /Kids [] >>");
  }
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, since readers compute its position; object 1 starts after
    // the 15 header bytes and gives "0000000015 00000 n".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace orvane::test
