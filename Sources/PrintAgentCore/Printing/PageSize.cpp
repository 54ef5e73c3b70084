#include "PrintAgentCore/Printing/PageSize.hpp"

#include <qpdf/qpdf-c.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

namespace orvane {
namespace {

struct Box {
  double left, bottom, right, top;
};

// qpdf's C interface: its C++ headers do not compile as C++20 with libstdc++ 12.
class Document {
 public:
  Document() : pdf_(qpdf_init()) {
    // Problems are read from the return codes; nothing may reach stderr.
    qpdf_silence_errors(pdf_);
    qpdf_set_suppress_warnings(pdf_, QPDF_TRUE);
  }
  ~Document() {
    // An error left unread makes qpdf_cleanup complain on stderr.
    if (qpdf_has_error(pdf_)) qpdf_get_error(pdf_);
    while (qpdf_more_warnings(pdf_)) qpdf_next_warning(pdf_);
    qpdf_cleanup(&pdf_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  qpdf_data get() const { return pdf_; }
  bool failed() const { return qpdf_has_error(pdf_) != QPDF_FALSE; }

 private:
  qpdf_data pdf_;
};

// Four finite numbers, corners in any order.
std::optional<Box> readBox(qpdf_data pdf, qpdf_oh value) {
  if (!qpdf_oh_is_array(pdf, value) || qpdf_oh_get_array_n_items(pdf, value) != 4) return std::nullopt;
  double n[4];
  for (int i = 0; i < 4; ++i) {
    qpdf_oh item = qpdf_oh_get_array_item(pdf, value, i);
    if (!qpdf_oh_is_number(pdf, item)) return std::nullopt;
    n[i] = qpdf_oh_get_numeric_value(pdf, item);
    if (!std::isfinite(n[i])) return std::nullopt;
  }
  return Box{std::min(n[0], n[2]), std::min(n[1], n[3]), std::max(n[0], n[2]), std::max(n[1], n[3])};
}

// What a page takes from itself or its nearest ancestor that has it.
struct PageAttributes {
  std::optional<qpdf_oh> mediaBox;
  std::optional<qpdf_oh> rotate;
};

constexpr int kMaxTreeDepth = 256;

// Depth-first to the first leaf of the page tree, without flattening the whole tree. Loops and
// runaway depth in a damaged tree end the walk.
std::optional<PageAttributes> firstPage(qpdf_data pdf, qpdf_oh node, PageAttributes inherited, int depth,
                                        std::set<std::pair<int, int>>& visited) {
  if (depth > kMaxTreeDepth || !qpdf_oh_is_dictionary(pdf, node)) return std::nullopt;
  if (qpdf_oh_is_indirect(pdf, node) &&
      !visited.insert({qpdf_oh_get_object_id(pdf, node), qpdf_oh_get_generation(pdf, node)}).second)
    return std::nullopt;
  if (qpdf_oh_has_key(pdf, node, "/MediaBox")) inherited.mediaBox = qpdf_oh_get_key(pdf, node, "/MediaBox");
  if (qpdf_oh_has_key(pdf, node, "/Rotate")) inherited.rotate = qpdf_oh_get_key(pdf, node, "/Rotate");
  qpdf_oh type = qpdf_oh_get_key(pdf, node, "/Type");
  bool isPage = qpdf_oh_is_name_and_equals(pdf, type, "/Page");
  qpdf_oh kids = qpdf_oh_get_key(pdf, node, "/Kids");
  // A branch without kids holds no page, whatever box it carries for its pages.
  bool isBranch = qpdf_oh_is_name_and_equals(pdf, type, "/Pages");
  if (isPage || (!isBranch && !qpdf_oh_is_array(pdf, kids))) return inherited;
  if (!qpdf_oh_is_array(pdf, kids)) return std::nullopt;
  int count = qpdf_oh_get_array_n_items(pdf, kids);
  for (int i = 0; i < count; ++i)
    if (auto page = firstPage(pdf, qpdf_oh_get_array_item(pdf, kids, i), inherited, depth + 1, visited)) return page;
  return std::nullopt;
}

// Whole degrees; anything unusable counts as no rotation.
long long rotationOf(qpdf_data pdf, std::optional<qpdf_oh> handle) {
  if (!handle) return 0;
  qpdf_oh value = *handle;
  if (qpdf_oh_is_integer(pdf, value)) return qpdf_oh_get_int_value(pdf, value);
  if (qpdf_oh_is_real(pdf, value)) {
    double r = qpdf_oh_get_numeric_value(pdf, value);
    if (std::isfinite(r) && std::fabs(r) < 1e15) return static_cast<long long>(r);
  }
  return 0;
}

// Points to millimetres, rounded to hundredths with halves away from zero.
double millimetres(double points) { return std::round(points * 25.4 / 72 * 100) / 100; }

bool hasPDFHeader(const std::string& file) {
  // Readers accept the header anywhere in the first kilobyte.
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  char head[1024];
  in.read(head, sizeof head);
  std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
  return bytes.find("%PDF-") != std::string_view::npos;
}

}  // namespace

std::optional<PageSize> pdfPageSize(const std::string& file) {
  // Without this check qpdf would take any file as a damaged PDF and try to recover it.
  if (!hasPDFHeader(file)) return std::nullopt;
  Document document;
  qpdf_data pdf = document.get();
  // Damaged beyond repair, or protected by a password.
  if (qpdf_read(pdf, file.c_str(), nullptr) & QPDF_ERRORS) return std::nullopt;
  qpdf_oh root = qpdf_get_root(pdf);
  if (document.failed() || !qpdf_oh_is_dictionary(pdf, root)) return std::nullopt;
  std::set<std::pair<int, int>> visited;
  std::optional<PageAttributes> page = firstPage(pdf, qpdf_oh_get_key(pdf, root, "/Pages"), {}, 0, visited);
  if (!page || document.failed()) return std::nullopt;
  std::optional<Box> box = page->mediaBox ? readBox(pdf, *page->mediaBox) : std::nullopt;
  if (!box) return std::nullopt;
  // The media box alone, whatever crop box the page carries: the label is planned at the size
  // of the paper it was made for.
  double width = box->right - box->left;
  double height = box->top - box->bottom;
  if ((rotationOf(pdf, page->rotate) / 90) % 2 != 0) std::swap(width, height);
  if (document.failed()) return std::nullopt;
  PageSize size{millimetres(width), millimetres(height)};
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width <= 0 || size.height <= 0)
    return std::nullopt;
  return size;
}

}  // namespace orvane
