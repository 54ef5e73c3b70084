/*
 * Turns one log row into menu text: the stored receipt time is parsed, formatted by ICU for the
 * user's locale and the host's time zone, then joined with the printer name and a phrase for the
 * outcome. The length is checked on the finished line, so a long name or failure message costs the
 * end of the line, not the time.
 */
#include <unicode/datefmt.h>
#include <unicode/localpointer.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Support/PrintLog.hpp"

namespace orvane {
namespace {

constexpr std::size_t kMenuLineLength = 90;

// The locale the user chose for dates: LC_ALL, then LC_TIME, then LANG, as POSIX reads them.
icu::Locale userDateLocale() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset: with LC_ALL empty and LC_TIME=de_DE, dates come out in
    // German.
    if (value && *value) return icu::Locale::createCanonical(value);
  }
  return icu::Locale::getDefault();
}

std::string formattedDate(Date date) {
  icu::LocalPointer<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, userDateLocale()));
  if (!format.isValid()) return iso8601(date);
  // Read afresh: the agent runs for days, and the user may travel.
  format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  // ICU takes its dates as milliseconds since 1970 in a double.
  const double millis = static_cast<double>(secondsSince1970(date)) * 1000.0;
  icu::UnicodeString text;
  format->format(millis, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string PrintLogEntry::menuLine() const {
  std::string time = at;
  if (auto date = parseISO8601(at)) time = formattedDate(*date);

  std::string words;
  switch (outcome) {
    case Outcome::done: words = "Printed"; break;
    case Outcome::failed: words = "Failed: " + message.value_or(""); break;
    case Outcome::cancelled:
    case Outcome::expired: words = "Not printed"; break;
    case Outcome::unknown: words = "In progress"; break;
  }

  const std::string separator = " \xC2\xB7 ";
  std::string line = time + separator + printerName + separator + words;
  if (graphemeCount(line) <= kMenuLineLength) return line;
  // 89 characters plus the ellipsis make exactly 90; a line of 90 was returned whole above.
  return graphemePrefix(line, kMenuLineLength - 1) + "\xE2\x80\xA6";
}

}  // namespace orvane
