/*
 * Checks how pdfPageSize turns the first page of a PDF into a width and height in millimetres. One
 * table varies the boxes and the rotation and names the size expected for each; a second lists
 * files that must give no size and must leave stderr empty. Two more tests cover encryption and
 * numbers far outside the usual range. The PDF bytes are mostly built in memory, sometimes damaged
 * on purpose, then written to a temporary folder so that pdfPageSize reads them from a path.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "PrintAgentCore/Printing/PrintOptions.hpp"
#include "Support/PDFWriter.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

using test::PDFPage;

struct SizeCase {
  const char* label;
  PDFPage page;
  std::optional<PageSize> expected;
};

// The rotation is text rather than a number, so that a case can also put a name such as /Ninety
// where a PDF expects a number.
PDFPage rotated(const char* degrees) {
  PDFPage page;
  page.rotate = degrees;
  return page;
}

const PageSize kUpright{101.6, 152.4};
const PageSize kTurned{152.4, 101.6};

std::vector<SizeCase> sizeCases() {
  // An odd number of whole quarter turns swaps the sides: 450 / 90 = 5 swaps them, 180 / 90 = 2
  // does not. 45 and -45 hold no whole quarter turn and leave the page upright.
  std::vector<SizeCase> cases = {
      {"no rotation", PDFPage{}, kUpright},
      {"rotate 0", rotated("0"), kUpright},
      {"rotate 90", rotated("90"), kTurned},
      {"rotate -90", rotated("-90"), kTurned},
      {"rotate 180", rotated("180"), kUpright},
      {"rotate 270", rotated("270"), kTurned},
      {"rotate 450", rotated("450"), kTurned},
      {"rotate 45 is below a quarter turn", rotated("45"), kUpright},
      {"rotate -45", rotated("-45"), kUpright},
      {"rotation that is no number", rotated("/Ninety"), kUpright},
  };
  // push_back copies p, so p can be changed for the next case. What an earlier case set stays in p
  // until it is reset, and some cases below build on that.
  PDFPage p;
  p.mediaBox = "[288 432 0 0]";
  cases.push_back({"corners given the other way round", p, kUpright});
  // The size is the distance between the corners, not the upper corner itself: 388.5 - 100.5 = 288
  // and 412 - (-20) = 432.
  p.mediaBox = "[100.5 -20 388.5 412]";
  cases.push_back({"box away from the origin", p, kUpright});
  p = {};
  // 63 / 72 * 25.4 = 22.225 mm, which has to round up to 22.23 and not down to 22.22.
  p.mediaBox = "[0 0 63 288]";
  cases.push_back({"63 pt is exactly halfway between hundredths", p, PageSize{22.23, 101.6}});
  p = {};
  // The crop box never changes the size: a 4 x 6 in media box with a 2 x 3 in crop box is 4 x 6 in.
  p.cropBox = "[36 36 180 252]";
  cases.push_back({"crop box inside the media box", p, kUpright});
  p.rotate = "90";
  cases.push_back({"crop box inside the media box, turned", p, kTurned});
  // Drops the turn left by the case before, or the crop box cases below would come out as kTurned.
  p.rotate.reset();
  p.cropBox = "[144 216 600 900]";
  cases.push_back({"crop box reaching past the media box", p, kUpright});
  p.cropBox = "[400 500 600 900]";
  cases.push_back({"crop box outside the media box", p, kUpright});
  p.cropBox = "[0 0 144]";
  cases.push_back({"unusable crop box", p, kUpright});
  p = {};
  // The page's own box has to go, because it would take precedence over the inherited one.
  p.mediaBox.reset();
  p.inheritedMediaBox = "[0 0 288 432]";
  cases.push_back({"media box inherited from the page tree", p, kUpright});
  p = {};
  p.inheritedRotate = "90";
  cases.push_back({"rotation inherited from the page tree", p, kTurned});
  // The inherited 90 is still set. An explicit 0 must count as a rotation of its own and not as a
  // missing one.
  p.rotate = "0";
  cases.push_back({"the page's own rotation wins", p, kUpright});
  p = {};
  p.nested = true;
  p.inheritedRotate = "-90";
  cases.push_back({"first page behind an empty branch, rotation two levels up", p, kTurned});
  return cases;
}

TEST(PDFPageSize, FirstPageBoxAndRotation) {
  test::TemporaryFolder folder;
  for (const SizeCase& c : sizeCases()) {
    SCOPED_TRACE(c.label);
    std::string file = folder.write("label.pdf", test::pdfBytes(c.page));
    EXPECT_EQ(pdfPageSize(file), c.expected);
  }
}

// Without a value the page gets no media box at all, which differs from a box with unusable
// content.
PDFPage withMediaBox(std::optional<std::string> box) {
  PDFPage page;
  page.mediaBox = std::move(box);
  return page;
}

TEST(PDFPageSize, FilesThatGiveNoSize) {
  test::TemporaryFolder folder;
  std::string valid = test::pdfBytes(PDFPage{});
  std::string validFile = folder.write("valid.pdf", valid);

  std::string encrypted = (folder.path() / "locked.pdf").string();
  // qpdf takes the user password first, then the owner password and the key length. With a user
  // password of "reader" the file can't be opened without it.
  std::string command = "qpdf --encrypt reader owner 256 -- '" + validFile + "' '" + encrypted + "' 2>/dev/null";
  // Stops the test here, because a file that qpdf failed to write would give no size either and
  // the password case would pass without testing anything.
  ASSERT_EQ(std::system(command.c_str()), 0) << "qpdf must be installed";

  std::string cutInHalf = folder.write("half.pdf", valid.substr(0, valid.size() / 2));
  // Cuts just before the first "xref", so the cross-reference table and all that follows it are
  // lost while the page objects remain.
  std::string withoutTrailer = folder.write("notrailer.pdf", valid.substr(0, valid.find("xref")));
  PDFPage looping;  // a page tree whose only kid is itself
  std::string loop = test::pdfBytes(looping);
  // The new text is 13 bytes long like the old one, so the offsets in the cross-reference table
  // stay right and the loop is the only fault. If the text were not found, replace would throw.
  loop.replace(loop.find("/Kids [3 0 R]"), 13, "/Kids [2 0 R]");
  PDFPage boxOnTheTree;  // a page tree without kids that still carries a box of its own
  boxOnTheTree.inheritedMediaBox = "[0 0 288 432]";
  std::string noPages = test::pdfBytes(boxOnTheTree);
  // Renaming the key hides the kids without moving a byte. The box on the tree must then not be
  // taken for the box of a page.
  noPages.replace(noPages.find("/Kids [3 0 R]"), 13, "/Kidz [3 0 R]");

  // Not every row is a damaged file: the tiny box is well formed, but 0.01 pt is about 0.0035 mm
  // and rounds to 0.00, which is no usable size.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"missing file", (folder.path() / "nowhere.pdf").string()},
      {"empty file", folder.write("empty.pdf", "")},
      {"not a PDF", folder.write("text.pdf", "Dear customer, your label is attached.\n")},
      {"PNG bytes", folder.write("image.pdf", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0'))},
      {"header only", folder.write("header.pdf", "%PDF-1.4\n")},
      {"cut in half", cutInHalf},
      {"cut before the cross-reference table", withoutTrailer},
      {"password-protected", encrypted},
      {"zero box", folder.write("zero.pdf", test::pdfBytes(withMediaBox("[0 0 0 0]")))},
      {"flat box", folder.write("flat.pdf", test::pdfBytes(withMediaBox("[0 0 288 0]")))},
      {"three numbers", folder.write("three.pdf", test::pdfBytes(withMediaBox("[0 0 288]")))},
      {"names in the box", folder.write("names.pdf", test::pdfBytes(withMediaBox("[0 0 /W /H]")))},
      {"box not an array", folder.write("dict.pdf", test::pdfBytes(withMediaBox("<< /W 288 >>")))},
      {"no media box", folder.write("nobox.pdf", test::pdfBytes(withMediaBox(std::nullopt)))},
      {"tiny box rounds to nothing", folder.write("tiny.pdf", test::pdfBytes(withMediaBox("[0 0 0.01 0.01]")))},
      {"page tree loop", folder.write("loop.pdf", loop)},
      {"page tree without pages", folder.write("nopages.pdf", noPages)},
  };
  for (const auto& [label, file] : files) {
    SCOPED_TRACE(label);
    // Anything the PDF reader prints while it gives up would land in stderr, so it is captured
    // around the call. The capture has to be ended before the next turn can start a new one.
    testing::internal::CaptureStderr();
    std::optional<PageSize> size = pdfPageSize(file);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(size, std::nullopt);
    EXPECT_EQ(errors, "");
  }
}

TEST(PDFPageSize, EncryptionWithoutAUserPasswordStillReads) {
  // Anyone may open such a file, CUPS included, so its size is known.
  test::TemporaryFolder folder;
  std::string plain = folder.write("plain.pdf", test::pdfBytes(rotated("90")));
  std::string encrypted = (folder.path() / "owner-only.pdf").string();
  std::string command = "qpdf --encrypt '' owner 256 -- '" + plain + "' '" + encrypted + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The source page is turned by 90 degrees, so kTurned shows that both box and rotation were read
  // from the encrypted file.
  EXPECT_EQ(pdfPageSize(encrypted), kTurned);
}

TEST(PDFPageSize, HugeNumbersNeverCrash) {
  test::TemporaryFolder folder;
  const char* boxes[] = {"[0 0 9999999999999999999999 1]", "[-1e308 0 1 1]",
                         "[0 0 1000000000000000000000000000000000000000000000000000000000000000000.5 1]"};
  for (const char* box : boxes) {
    SCOPED_TRACE(box);
    testing::internal::CaptureStderr();
    std::optional<PageSize> size = pdfPageSize(folder.write("huge.pdf", test::pdfBytes(withMediaBox(box))));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // No size and a size with a positive width are both accepted; a zero, negative or NaN width is
    // not.
    if (size) EXPECT_GT(size->width, 0);
  }
  // The rotation is about 1e23, beyond the range of a 64-bit integer. The result is not compared;
  // the call only has to come back.
  PDFPage spin = rotated("99999999999999999999999");
  EXPECT_NO_FATAL_FAILURE(pdfPageSize(folder.write("spin.pdf", test::pdfBytes(spin))));
}

}  // namespace
}  // namespace orvane
