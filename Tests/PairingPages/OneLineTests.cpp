/*
 * Checks how oneLine flattens text to a single line, one table row per kind of character. Runs of
 * spaces, line breaks, controls and most format characters become one space, and a soft hyphen
 * disappears. Joiners, emoji tags, combining marks and variation selectors stay.
 */
#include "PairingPages/OneLine.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace orvane::PairingPages {
namespace {

using namespace std::string_view_literals;

TEST(OneLine, FlattensByGeneralCategory) {
  struct Case {
    const char* name;
    // The sv literals carry their length, so the row with U+0000 inside is not cut short at that
    // character.
    std::u16string_view text;
    std::u16string_view expected;
  };
  const Case cases[] = {
      {"empty text", u""sv, u""sv},
      {"plain name", u"Corner Shop"sv, u"Corner Shop"sv},
      {"line break and tab", u"Corner\nShop\tNorth"sv, u"Corner Shop North"sv},
      {"a run of separators is one space", u"A \r\n\t B"sv, u"A B"sv},
      {"line and paragraph separators", u"A\u2028B\u2029C"sv, u"A B C"sv},
      {"no-break and ideographic spaces", u"A\u00A0B\u3000C"sv, u"A B C"sv},
      {"soft hyphen dropped", u"Bäcke\u00ADrei"sv, u"Bäckerei"sv},
      {"soft hyphen between spaces leaves one", u"A \u00AD B"sv, u"A B"sv},
      {"other format characters become a space", u"A\u200BB\uFEFFC\u2060D"sv, u"A B C D"sv},
      {"bidi controls become a space", u"A\u202EB"sv, u"A B"sv},
      {"ZWJ emoji sequence stays whole", u"Family \U0001F468\u200D\U0001F469\u200D\U0001F467 Store"sv,
       u"Family \U0001F468\u200D\U0001F469\u200D\U0001F467 Store"sv},
      {"zero-width non-joiner stays", u"\u0645\u200C\u06CC"sv, u"\u0645\u200C\u06CC"sv},
      {"tag characters of a flag stay",
       u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F Shop"sv,
       u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F Shop"sv},
      {"language tag is a format character outside the tag range", u"A\U000E0001B"sv, u"A B"sv},
      {"leading and trailing separators leave one space", u"\n\t Shop \n"sv, u" Shop "sv},
      {"only separators", u"\n\n\t"sv, u" "sv},
      {"other controls", u"A\u0000B\u0085C\u007FD"sv, u"A B C D"sv},
      {"combining marks and variation selectors stay", u"Cafe\u0301 \u2615\uFE0F"sv, u"Cafe\u0301 \u2615\uFE0F"sv},
  };
  // In the row with a run of separators, a space, CR, LF, tab and space are five characters that
  // come out as one space. Runs at either end also leave one space, as the text is not trimmed.
  for (const Case& c : cases) {
    EXPECT_EQ(oneLine(QStringView(c.text).toString()), QStringView(c.expected).toString()) << c.name;
  }
}

}  // namespace
}  // namespace orvane::PairingPages
