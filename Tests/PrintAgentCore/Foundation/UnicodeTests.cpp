/*
 * Checks text handling at the level of bytes, UTF-16 units and whole characters as a reader sees
 * them. Tables pair an input with its expected output, and a few shared constants supply
 * characters built from several code points. Lengths and limits count UTF-16 units, but a cut may
 * fall only between whole characters. Malformed UTF-8 is repaired, comparison follows canonical
 * equivalence, and trimming follows Unicode white space.
 */
#include <gtest/gtest.h>

#include <climits>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// Texts written as UTF-8 byte escapes so the source stays plain ASCII.
const std::string kEAcute = "e\xCC\x81";                                // e + combining acute: 2 units
const std::string kThumbMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";    // thumbs up + skin tone: 4 units
// Three emoji of two units each and two joiners of one unit: 3 * 2 + 2 = 8.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 8 units
const std::string kFlagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";         // 4 units
const std::string kFlagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";

// A character that does not fit as a whole is left out, so the result may be shorter than the
// limit. Two flags take 4 + 4 units: a limit of 7 keeps the first, and a limit of 3 keeps nothing.
TEST(UTF16Prefix, NeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string text;
    long long limit;
    std::string expected;
  } cases[] = {
      {"ascii", "abcdef", 3, "abc"},
      {"limit beyond the text", "abc", 100, "abc"},
      {"combining mark, no room", kEAcute + "x", 1, ""},
      {"combining mark, room", kEAcute + "x", 2, kEAcute},
      {"combining mark, all", kEAcute + "x", 3, kEAcute + "x"},
      {"several marks on one letter", "a\xCC\x81\xCC\x82\xCC\x83" "b", 3, ""},
      {"emoji with modifier, no room", "a" + kThumbMedium, 4, "a"},
      {"emoji with modifier, room", "a" + kThumbMedium, 5, "a" + kThumbMedium},
      {"zwj sequence, one short", kFamily, 7, ""},
      {"zwj sequence, exact", kFamily, 8, kFamily},
      {"flags, one", kFlagDE + kFlagFR, 7, kFlagDE},
      {"flags, a half", kFlagDE + kFlagFR, 3, ""},
      {"flags, both", kFlagDE + kFlagFR, 8, kFlagDE + kFlagFR},
      {"crlf is one character", "a\r\nb", 2, "a"},
      {"crlf kept whole", "a\r\nb", 3, "a\r\n"},
      {"limit zero", "abc", 0, ""},
      {"negative limit", "abc", -1, ""},
      {"most negative limit", "abc", LLONG_MIN, ""},
      {"empty text", "", 5, ""},
      {"ill-formed bytes are repaired", "a\xFF" "b", 2, "a\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repair comes into the count: the bad byte in the last row becomes U+FFFD, which is one unit,
    // so "a" plus the replacement just fills the limit of 2.
    EXPECT_EQ(utf16Prefix(c.text, c.limit), c.expected);
  }
}

TEST(UTF16Length, CountsSurrogatePairsAsTwo) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length(kEAcute), 2u);
  EXPECT_EQ(utf16Length("\xE2\x82\xAC"), 1u);  // euro sign
  EXPECT_EQ(utf16Length(kThumbMedium), 4u);
  EXPECT_EQ(utf16Length(kFamily), 8u);
  // The family, the flag, the accented letter and the line break count as one character each.
  EXPECT_EQ(graphemeCount(kFamily + kFlagDE + kEAcute + "\r\n"), 4u);
}

TEST(UTF8, IllFormedSequencesAreFoundAndReplaced) {
  // The number of replacements depends on how far a sequence could still have been valid. E2 82 is
  // the start of a real character and becomes one replacement. In ED A0 80 the second byte is not
  // allowed after the first, so each of the three bytes is replaced on its own.
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"ascii", "abc", true, "abc"},
      {"four-byte", kThumbMedium, true, kThumbMedium},
      {"stray continuation", "a\x80" "b", false, "a\xEF\xBF\xBD" "b"},
      {"truncated sequence is one replacement", "a\xE2\x82", false, "a\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL is a character", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
    EXPECT_EQ(repairedUTF8(c.bytes), c.repaired);
    // Whatever goes in, the repaired text must pass the validity check.
    EXPECT_TRUE(isValidUTF8(repairedUTF8(c.bytes)));
  }
  // Each Latin-1 byte is the code point of the same number: E9 becomes C3 A9 and FF becomes C3 BF,
  // while 7F and below stay single bytes.
  EXPECT_EQ(latin1ToUTF8("caf\xE9 \xFF\x7F"), "caf\xC3\xA9 \xC3\xBF\x7F");
}

// Canonically equal texts share one decomposed form. The two dots belong to different combining
// classes, so their order is normalised, and the Hangul syllable breaks up into its three jamo.
// Compatibility forms, such as the full-width A, keep their difference.
TEST(TextEqual, IsCanonicalEquivalence) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  } cases[] = {
      {"precomposed and decomposed", "caf\xC3\xA9", "caf" + kEAcute, true},
      {"marks in either order", "a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", true},  // dot below, dot above
      {"angstrom sign and letter", "\xE2\x84\xAB", "\xC3\x85", true},
      {"hangul syllable and jamo", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},
      {"ligature is only compatible", "\xEF\xAC\x81", "fi", false},
      {"full-width is only compatible", "\xEF\xBC\xA1", "A", false},
      {"case matters", "\xC3\xA9", "\xC3\x89", false},
      {"no trimming", "\xC3\xA9 ", "\xC3\xA9", false},
      {"empty", "", "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textEqual(c.a, c.b), c.equal);
    // Equality must not depend on which side holds the composed form.
    EXPECT_EQ(textEqual(c.b, c.a), c.equal);
  }
}

// Only the ends are stripped. The zero width space stays, despite its name, because Unicode does
// not class it as white space.
TEST(Trimmed, StripsUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"ascii", " \t\r\n\v\f abc \t\r\n", "abc"},
      {"inner space stays", "  a  b  ", "a  b"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80" "abc\xE3\x80\x80\xC2\xA0", "abc"},
      {"next line, line and paragraph separators", "\xC2\x85\xE2\x80\xA8" "abc\xE2\x80\xA9", "abc"},
      {"en quad to hair space, narrow no-break", "\xE2\x80\x80\xE2\x80\x8A" "abc\xE2\x80\xAF", "abc"},
      {"zero width space is not white space", "\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},
      {"only white space", " \n\xE3\x80\x80\t", ""},
      {"empty", "", ""},
      {"non-ascii content kept", " caf" + kEAcute + " ", "caf" + kEAcute},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimmed(c.text), c.expected);
  }
}

}  // namespace
}  // namespace orvane
