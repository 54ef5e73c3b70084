/*
 * Checks how PPD text becomes a list of named paper sizes, an AirPrint flag and a declared
 * encoding, and how papers are then looked up by size. The grammar tests hand text straight to the
 * PPD constructor, while the encoding and bulk tests pass bytes through PPD::fromData. The first
 * lookup test replaces the papers list by hand, so its sizes do not depend on parsing.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/CUPS/PPD.hpp"

namespace orvane {
namespace {

using Paper = PPD::Paper;

// Keeps order and duplicates as they stand in the list, so a comparison with an expected vector
// also checks the order of the papers.
std::vector<std::string> names(const PPD& ppd) {
  std::vector<std::string> out;
  for (auto& p : ppd.papers) out.push_back(p.name);
  return out;
}

TEST(PPDGrammar, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> papers;
    bool airPrint;
    std::optional<std::string> encoding;
  };
  // The part after the slash becomes the paper's name, and the part before it, Letter, joins this
  // line to its dimension line. A paper is listed only when both lines are usable.
  const std::string letter = "*PageSize Letter/US Letter: \"<<>>setpagedevice\"";
  const std::string letterDim = "*PaperDimension Letter/US Letter: \"612 792\"";
  // Where a row spoils only the page size line, it keeps a good dimension line, so an empty list
  // shows that the page size line was the one passed over.
  const std::vector<Case> cases = {
      {"dimension after its page size", letter + "\n" + letterDim + "\n", {"US Letter"}, false, {}},
      {"dimension before its page size", letterDim + "\n" + letter + "\n", {"US Letter"}, false, {}},
      {"CRLF line ends", letter + "\r\n" + letterDim + "\r\n", {"US Letter"}, false, {}},
      {"CR line ends", letter + "\r" + letterDim + "\r", {"US Letter"}, false, {}},
      {"blank lines between", "\n\n" + letter + "\r\n\r\n\n" + letterDim, {"US Letter"}, false, {}},
      {"page size without translation", "*PageSize Letter: \"x\"\n" + letterDim, {}, false, {}},
      {"page size whose option starts with a slash", "*PageSize /Letter: \"x\"\n" + letterDim, {}, false, {}},
      {"no dimension", letter, {}, false, {}},
      {"one number", letter + "\n*PaperDimension Letter: \"612\"", {}, false, {}},
      {"three numbers", letter + "\n*PaperDimension Letter: \"612 792 1\"", {}, false, {}},
      {"non-numbers dropped", letter + "\n*PaperDimension Letter: \"612 abc 792\"", {"US Letter"}, false, {}},
      {"hexadecimal is no number", letter + "\n*PaperDimension Letter: \"0x10 792\"", {}, false, {}},
      {"comment line", "*%PageSize Letter/US Letter: \"x\"\n" + letterDim, {}, false, {}},
      {"comment that looks like AirPrint", "*%APAirPrint: True", {}, false, {}},
      {"line without colon", "*PageSize Letter/US Letter\n" + letterDim, {}, false, {}},
      {"line without star", "PageSize Letter/US Letter: \"x\"\n" + letterDim, {}, false, {}},
      {"main keyword is case-sensitive", "*pagesize Letter/US Letter: \"x\"\n" + letterDim, {}, false, {}},
      {"leading spaces in the head", "*  PageSize   Letter / US Letter : \"x\"\n" + letterDim, {"US Letter"}, false, {}},
      {"two page sizes for one option", letter + "\n*PageSize Letter/Letter again: \"x\"\n" + letterDim,
       {"US Letter", "Letter again"}, false, {}},
      {"AirPrint true", "*APAirPrint: True", {}, true, {}},
      {"AirPrint false", "*APAirPrint: False", {}, false, {}},
      {"AirPrint true stays true", "*APAirPrint: True\n*APAirPrint: False", {}, true, {}},
      {"AirPrint is case-sensitive", "*APAirPrint: true", {}, false, {}},
      {"later encoding wins", "*LanguageEncoding: ISOLatin1\n*LanguageEncoding: \"UTF-8\"", {}, false, "UTF-8"},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    PPD ppd(c.text);
    EXPECT_EQ(names(ppd), c.papers);
    EXPECT_EQ(ppd.isAirPrint, c.airPrint);
    EXPECT_EQ(ppd.languageEncoding, c.encoding);
  }
}

TEST(PPDGrammar, SizesInMillimetresAndLaterDimensionWins) {
  // Letter first gets the size 1 by 1, before its page size is even known. The later dimension
  // must replace it without adding a second paper.
  PPD ppd(
      "*PaperDimension Letter: \"1 1\"\n*PageSize Letter/US Letter: \"x\"\n*PaperDimension Letter/US Letter: \"612 792\"\n"
      "*PageSize w288h432/4 x 6: \"x\"\n*PaperDimension w288h432: \"288.0 432\"\n");
  ASSERT_EQ(ppd.papers.size(), 2u);
  // Points become millimetres by 25.4 / 72: 612 points are 8.5 inches, so 215.9 mm, and 792 points
  // are 11 inches, so 279.4 mm.
  EXPECT_DOUBLE_EQ(ppd.papers[0].widthMm, 215.9);
  EXPECT_DOUBLE_EQ(ppd.papers[0].heightMm, 279.4);
  EXPECT_DOUBLE_EQ(ppd.papers[1].widthMm, 101.6);
  EXPECT_DOUBLE_EQ(ppd.papers[1].heightMm, 152.4);
}

TEST(PPDData, EncodingRule) {
  // The byte C9 is É in Latin 1, but followed by a plain t it is not valid UTF-8. The bytes C3 89
  // are the same letter in UTF-8, so the two texts differ only in encoding.
  const std::string latin1Name = "*PageSize A6/\xC9tiquette: \"x\"\n*PaperDimension A6: \"288 432\"\n";
  const std::string utf8Name = "*PageSize A6/\xC3\x89tiquette: \"x\"\n*PaperDimension A6: \"288 432\"\n";
  // Latin 1 bytes with a declared encoding that is neither ISOLatin1 nor WindowsANSI: papers dropped.
  PPD other = PPD::fromData("*APAirPrint: True\n*LanguageEncoding: JIS83-RKSJ\n" + latin1Name);
  EXPECT_TRUE(other.papers.empty());
  EXPECT_TRUE(other.isAirPrint);
  EXPECT_EQ(other.languageEncoding, "JIS83-RKSJ");
  // The same declaration in a valid UTF-8 file keeps its papers.
  EXPECT_EQ(names(PPD::fromData("*LanguageEncoding: JIS83-RKSJ\n" + utf8Name)), std::vector<std::string>{"\u00C9tiquette"});
  for (std::string declaration : {"", "*LanguageEncoding: ISOLatin1\n", "*LanguageEncoding: WindowsANSI\n"}) {
    SCOPED_TRACE(declaration);
    EXPECT_EQ(names(PPD::fromData(declaration + latin1Name)), std::vector<std::string>{"\u00C9tiquette"});
  }
}

TEST(PPDPaperName, ToleranceDedupAndJoin) {
  PPD ppd("");
  // Sizes here are in millimetres, while paperName takes hundredths: 10160 is 101.6 mm. "Near" is
  // 0.005 mm off and matches, "Too wide" is 0.02 mm off and does not, and the repeated "4x6" is
  // named once.
  ppd.papers = {Paper{"4x6", 101.6, 152.4}, Paper{"Near", 101.605, 152.395}, Paper{"Too wide", 101.62, 152.4},
                Paper{"Turned", 152.4, 101.6}, Paper{"4x6", 101.6, 152.4}};
  EXPECT_EQ(ppd.paperName({10160, 15240}), "4x6 / Near");
  // Width and height are not interchangeable: the turned size finds only the paper stored that way
  // round.
  EXPECT_EQ(ppd.paperName({15240, 10160}), "Turned");
  EXPECT_EQ(ppd.paperName({10000, 15240}), std::nullopt);
  PPD single("");
  single.papers = {Paper{"Label", 50.0, 30.0}, Paper{"Label", 50.01, 29.99}};
  EXPECT_EQ(single.paperName({5000, 3000}), "Label");
  // 50.03 mm is 0.03 from the first label and 0.02 from the second, so neither is close enough.
  EXPECT_EQ(single.paperName({5003, 3000}), std::nullopt);
}

// A hostile or broken PPD: thousands of non-ASCII papers of one size, every name also given in
// its decomposed form, which names the same paper.
TEST(PPDPaperName, ThousandsOfSameSizeNamesGiveEachNameOnceInFileOrder) {
  constexpr int kNames = 6000;
  std::string text = "*PPD-Adobe: \"4.3\"\n";
  std::string expected;
  for (int i = 0; i < kNames; ++i) {
    const std::string n = std::to_string(i);
    // Each number gives two papers, one spelled with a single É and one with E plus a combining
    // accent. Both stay in the list, 12000 in all, so it is paperName that must merge them,
    // keeping the first spelling.
    text += "*PageSize L" + n + "/\u00C9tiquette " + n + ": \"\"\n*PaperDimension L" + n + ": \"288 432\"\n";
    text += "*PageSize D" + n + "/E\u0301tiquette " + n + ": \"\"\n*PaperDimension D" + n + ": \"288 432\"\n";
    expected += (i ? " / " : "") + std::string("\u00C9tiquette ") + n;
  }
  PPD ppd = PPD::fromData(text);
  ASSERT_EQ(ppd.papers.size(), 2u * kNames);
  EXPECT_EQ(ppd.paperName({10160, 15240}), expected);
  EXPECT_EQ(ppd.paperName({15240, 10160}), std::nullopt);
}

}  // namespace
}  // namespace orvane
