/*
 * Checks how print queues as CUPS describes them become the printers that are reported. A queue
 * passes a name check, then its texts are trimmed and cut, its state is derived from the reasons
 * and its papers are filtered; the result is compared field by field, as JSON or for equality.
 * Text limits count UTF-16 units although the strings hold UTF-8, and a cut never splits a
 * character. Where lists are capped, invalid and repeated entries are dropped first, so they take
 * up no places.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Printers/ReportedPrinter.hpp"
#include "Support/QueueRecords.hpp"

namespace orvane {
namespace {

// Four bytes in UTF-8, so a limit that counted bytes would give other results than one that counts
// units.
const std::string kEmoji = "\xF0\x9F\x98\x80";     // U+1F600: two UTF-16 units
const std::string kAcute = "e\xCC\x81";            // e + U+0301: one character, two units
const std::string kBOM = "\xEF\xBB\xBF";           // U+FEFF

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

using test::queue;

// A name has 1 to 127 characters from ASCII letters, digits, dot, underscore and hyphen. A line
// break at the very end is refused as well. Each name is tried on the pattern and through report,
// which must agree.
TEST(ReportedPrinterReport, QueuePattern) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Zebra_ZD421", true},
      {"a.b-c@d_0", true},
      {std::string(127, 'q'), true},
      {std::string(128, 'q'), false},
      {"", false},
      {"Front Desk", false},
      {"office/zebra", false},
      {"B\xC3\xBCro", false},
      {"zebra\n", false},
      {"zebra\t", false},
      {"zebra#2", false},
  };
  for (const auto& [name, reported] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReportedPrinter::matchesQueuePattern(name), reported);
    EXPECT_EQ(ReportedPrinter::report({queue(name)}).size(), reported ? 1u : 0u);
  }
}

// Of 150 distinct valid names, Q000 and then Q149 down to Q051 fill the 100 places: 1 + 99. The
// repeat and the "/bad" names in between must not count, or the list would end before Q051.
TEST(ReportedPrinterReport, KeepsOrderDropsRepeatsAndCapsAtOneHundred) {
  std::vector<CUPSQueue> queues;
  queues.push_back(queue("not valid"));
  CUPSQueue first = queue("Q000");
  first.info = "first";
  queues.push_back(first);
  CUPSQueue repeated = queue("Q000");
  repeated.info = "second";
  queues.push_back(repeated);
  for (int i = 149; i >= 1; --i) {
    char name[8];
    std::snprintf(name, sizeof name, "Q%03d", i);
    queues.push_back(queue(name));
    if (i % 10 == 0) queues.push_back(queue(std::string(name) + "/bad"));
  }
  auto printers = ReportedPrinter::report(queues);
  ASSERT_EQ(printers.size(), 100u);
  EXPECT_EQ(printers[0].queue, "Q000");
  EXPECT_EQ(printers[0].name, "first");
  // No sorting: CUPS order, here descending after the first.
  EXPECT_EQ(printers[1].queue, "Q149");
  EXPECT_EQ(printers[99].queue, "Q051");

  // Takes only the first Q000 from the list above. With P1 to P99 that makes exactly 100, the
  // largest list that loses nothing.
  std::vector<CUPSQueue> exactly(queues.begin() + 1, queues.begin() + 2);
  for (int i = 1; i < 100; ++i) exactly.push_back(queue("P" + std::to_string(i)));
  EXPECT_EQ(ReportedPrinter::report(exactly).size(), 100u);
  EXPECT_TRUE(ReportedPrinter::report({}).empty());
}

// The same text is tried as the queue's info, its model and a paper's display name, since all
// three follow one rule. A text with nothing left after trimming becomes null, except that the
// printer's name falls back to the queue name.
TEST(ReportedPrinterReport, FittedTexts) {
  // One unit below the limit. Adding a character of two units makes 201, so the whole character
  // goes and 199 remain, even where the bare "e" of an accented letter would still have fitted.
  const std::string a199(199, 'a');
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::optional<std::string> fitted;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"white space and line breaks", " \t\r\n\xE2\x80\xA8 ", std::nullopt},
      {"byte-order marks", kBOM + " " + kBOM, std::nullopt},
      {"trimmed at both ends", kBOM + "\n Front Desk \xC2\xA0" + kBOM + "\n", "Front Desk"},
      {"inner spaces stay", "Front  Desk\nZebra", "Front  Desk\nZebra"},
      {"300 letters", std::string(300, 'x'), std::string(200, 'x')},
      {"200 letters", std::string(200, 'x'), std::string(200, 'x')},
      {"surrogate pair ending at 200 units", std::string(198, 'a') + kEmoji, std::string(198, 'a') + kEmoji},
      {"surrogate pair crossing 200 units", a199 + kEmoji, a199},
      {"combining mark crossing 200 units", a199 + kAcute, a199},
      {"combining mark ending at 200 units", std::string(198, 'a') + kAcute, std::string(198, 'a') + kAcute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CUPSQueue q = queue("Zebra");
    q.info = c.text;
    q.makeAndModel = c.text;
    // The paper's own name is a valid constant, so the paper is kept whatever the display name
    // turns into.
    q.media = {{"oe_label_2x1in", std::nullopt, c.text}};
    ReportedPrinter printer(q);
    EXPECT_EQ(printer.name, c.fitted.value_or("Zebra"));
    EXPECT_EQ(printer.driver, c.fitted);
    ASSERT_EQ(printer.papers.size(), 1u);
    EXPECT_EQ(printer.papers[0].displayName, c.fitted);
    if (c.fitted) EXPECT_LE(utf16Length(*c.fitted), 200u);
  }
}

// The reason must begin with "offline-report"; a suffix such as "-warning" is accepted. "offline"
// alone, or the same words behind "printer-", leave the printer online, and so do "paused" and an
// empty media tray.
TEST(ReportedPrinterReport, OfflineOnlyForOfflineReport) {
  const std::vector<std::pair<std::vector<std::string>, ReportedPrinter::State>> cases = {
      {{}, ReportedPrinter::State::online},
      {{"none"}, ReportedPrinter::State::online},
      {{"offline"}, ReportedPrinter::State::online},
      {{"media-empty-error", "paused"}, ReportedPrinter::State::online},
      {{"printer-offline-report"}, ReportedPrinter::State::online},
      {{"offline-report"}, ReportedPrinter::State::offline},
      {{"media-empty-error", "offline-report-warning"}, ReportedPrinter::State::offline},
  };
  for (const auto& [reasons, state] : cases) {
    CUPSQueue q = queue("Zebra");
    q.stateReasons = reasons;
    EXPECT_EQ(ReportedPrinter(q).state, state) << testing::PrintToString(reasons);
  }
}

// Up to 128 units are allowed, one more than for queue names. A longer name drops the paper,
// because a shortened one would no longer be the name CUPS knows it by.
TEST(ReportedPrinterReport, PaperNamesAreFilteredNeverCut) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {std::string(128, 'm'), true},
      {std::string(129, 'm'), false},
      {repeat(kEmoji, 64), true},                      // 128 units
      {repeat(kEmoji, 64) + "m", false},               // 129 units
      {std::string(126, 'm') + kAcute, true},          // 128 units
      {std::string(127, 'm') + kAcute, false},         // 129 units: dropped, not cut
  };
  for (const auto& [name, kept] : cases) {
    // The length is traced and not the name, which would flood the output.
    SCOPED_TRACE(utf16Length(name));
    CUPSQueue q = queue("Zebra");
    q.media = {{name, std::nullopt, std::nullopt}};
    auto papers = ReportedPrinter(q).papers;
    ASSERT_EQ(papers.size(), kept ? 1u : 0u);
    if (kept) EXPECT_EQ(papers[0].name, name);
  }
}

// The first of two equal names wins, with its size and display name. Capping before filtering
// would take m0 twice, the overlong name and m1 to m497, and leave 498 papers instead of 500.
TEST(ReportedPrinterReport, PapersDeduplicatedThenCappedAtFiveHundred) {
  CUPSQueue q = queue("Zebra");
  q.media.push_back({"m0", CUPSQueue::Size{100, 200}, "first"});
  q.media.push_back({"m0", CUPSQueue::Size{300, 400}, "second"});
  q.media.push_back({std::string(129, 'x'), std::nullopt, std::nullopt});
  for (int i = 1; i < 600; ++i) q.media.push_back({"m" + std::to_string(i), std::nullopt, std::nullopt});
  auto papers = ReportedPrinter(q).papers;
  ASSERT_EQ(papers.size(), 500u);
  EXPECT_EQ(papers[0].displayName, "first");
  // Sizes arrive in hundredths of a millimetre: 100 becomes 1.0.
  EXPECT_EQ(papers[0].widthMm, 1.0);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(papers[i].name, "m" + std::to_string(i));

  // Canonically equivalent names are one paper.
  CUPSQueue accents = queue("Zebra");
  // One name holds é as a single code point, the other as e with a combining accent. The bytes
  // differ, yet only one paper may remain.
  accents.media = {{"om_caf\xC3\xA9_50x30mm", std::nullopt, std::nullopt}, {"om_caf" + kAcute + "_50x30mm", std::nullopt, std::nullopt}};
  EXPECT_EQ(ReportedPrinter(accents).papers.size(), 1u);

  CUPSQueue exactly = queue("Zebra");
  for (int i = 0; i < 500; ++i) exactly.media.push_back({"m" + std::to_string(i), std::nullopt, std::nullopt});
  EXPECT_EQ(ReportedPrinter(exactly).papers.size(), 500u);
}

// Fills every optional field of the queue, and adds one paper without size or display name to show
// the nulls beside real values.
CUPSQueue fullQueue() {
  CUPSQueue q = queue("Zebra_ZD421");
  q.info = "  Warehouse Zebra ";
  q.stateReasons = {"offline-report"};
  q.media = {{"na_index-4x6_4x6in", CUPSQueue::Size{10160, 15240}, "4 x 6 / Index Card"},
             {"oe_unknown", std::nullopt, std::nullopt}};
  // Width range first, then length, in hundredths of a millimetre. They come out as 25.4 to 108.0
  // and 0.0 to 5000.0.
  q.customSizes = CUPSQueue::SizeRange{{2540, 10800}, {0, 500000}};
  q.isAirPrint = true;
  q.makeAndModel = "Zebra ZD421-203dpi ZPL";
  return q;
}

// Compares the exact text, so the order of the keys counts, and missing values must appear as null
// instead of being left out. Whole millimetres keep their ".0". Papers are the exception to null:
// none gives an empty list.
TEST(ReportedPrinterJSON, EveryFieldInOrderWithNulls) {
  EXPECT_EQ(ReportedPrinter(fullQueue()).toJSON().dump(),
            R"({"queue":"Zebra_ZD421","name":"Warehouse Zebra","state":"offline","airPrint":true,)"
            R"("papers":[{"name":"na_index-4x6_4x6in","widthMm":101.6,"heightMm":152.4,"displayName":"4 x 6 / Index Card"},)"
            R"({"name":"oe_unknown","widthMm":null,"heightMm":null,"displayName":null}],)"
            R"("customSize":{"minWidthMm":25.4,"maxWidthMm":108.0,"minHeightMm":0.0,"maxHeightMm":5000.0},)"
            R"("driver":"Zebra ZD421-203dpi ZPL"})");
  EXPECT_EQ(ReportedPrinter(queue("Bare")).toJSON().dump(),
            R"({"queue":"Bare","name":"Bare","state":"online","airPrint":false,"papers":[],"customSize":null,"driver":null})");
}

// The inputs are a byte that never occurs in UTF-8, a lead byte without its follower and a
// sequence cut short. Only the absence of an exception is fixed here, not what stands in for the
// bad bytes.
TEST(ReportedPrinterJSON, DamagedTextFromCUPSStillEncodes) {
  CUPSQueue q = queue("Zebra");
  q.info = "Front \xFF Desk";
  q.media = {{"oe_\xC3_label", std::nullopt, "bad \xE2\x82"}};
  EXPECT_NO_THROW(ReportedPrinter(q).toJSON().dump());
}

TEST(ReportedPrinterEquality, FollowsTheQueues) {
  std::vector<CUPSQueue> queues = {fullQueue(), queue("Bare")};
  EXPECT_EQ(ReportedPrinter::report(queues), ReportedPrinter::report(queues));

  std::vector<CUPSQueue> renamedPaper = queues;
  renamedPaper[0].media[0].displayName = "4 x 6";
  EXPECT_NE(ReportedPrinter::report(queues), ReportedPrinter::report(renamedPaper));

  std::vector<CUPSQueue> otherRange = queues;
  // One hundredth of a millimetre more, 5000.01 against 5000.0, must already make the printers
  // unequal.
  otherRange[0].customSizes->length.upper = 500001;
  EXPECT_NE(ReportedPrinter::report(queues), ReportedPrinter::report(otherRange));

  std::vector<CUPSQueue> decomposed = queues;
  // Equality follows canonical equivalence, as with paper names: both spellings of "Café" give
  // equal printers.
  decomposed[0].info = "Caf" + kAcute;
  std::vector<CUPSQueue> composed = queues;
  composed[0].info = "Caf\xC3\xA9";
  EXPECT_EQ(ReportedPrinter::report(decomposed), ReportedPrinter::report(composed));
}

}  // namespace
}  // namespace orvane
