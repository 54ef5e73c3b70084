/*
 * Flattens text by sorting each code point by its Unicode category into kept, dropped or turned
 * into a space.
 */
#include "PairingPages/OneLine.hpp"

#include <unicode/uchar.h>

#include <QList>
#include <QStringView>

namespace orvane::PairingPages {

QString oneLine(const QString& text) {
  QString result;
  result.reserve(text.size());
  // Looks at the result so far, so a mixed run collapses too: “A”, CR, LF, tab, “B” gives “A B”.
  // Leading separators still leave one space.
  const auto space = [&result] {
    if (!result.endsWith(QLatin1Char(' '))) result.append(QLatin1Char(' '));
  };
  for (const uint scalar32 : QStringView(text).toUcs4()) {
    const auto scalar = static_cast<char32_t>(scalar32);
    switch (u_charType(static_cast<UChar32>(scalar))) {
      case U_SPACE_SEPARATOR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_CONTROL_CHAR:
        space();
        continue;
      case U_FORMAT_CHAR:
        if (scalar == 0x00AD) continue;
        if (scalar == 0x200C || scalar == 0x200D || (scalar >= 0xE0020 && scalar <= 0xE007F)) break;
        space();
        continue;
      default:
        break;
    }
    result.append(QString::fromUcs4(&scalar, 1));
  }
  return result;
}

}  // namespace orvane::PairingPages
