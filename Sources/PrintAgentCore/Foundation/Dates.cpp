/*
 * Converts between wall-clock dates and their fixed 20-character UTC text. Both directions work in
 * whole seconds, so a date with a fraction does not survive a round trip unchanged.
 */
#include "PrintAgentCore/Foundation/Dates.hpp"

#include <cstdio>

namespace orvane {

using namespace std::chrono;

Date systemNow() { return system_clock::now(); }

long long secondsSince1970(Date date) { return floor<seconds>(date.time_since_epoch()).count(); }

double secondsBetween(Date from, Date to) { return duration<double>(to - from).count(); }

std::string iso8601(Date date) {
  // floor, not a plain cast, keeps times before 1970 right: -1.5 s becomes -2 s, then day -1 with
  // 86398 s left, which prints as 1969-12-31T23:59:58Z.
  auto secs = floor<seconds>(date);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<Date> parseISO8601(std::string_view t) {
  // YYYY-MM-DDThh:mm:ssZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  // Takes digits alone, so signs and spaces fail; "2024" builds up as 2, 20, 202, 2024.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused; so is a leap second written
  // as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Dates are nanoseconds from 1970 in 64 bits: years outside these would overflow.
  if (y < 1678 || y > 2261) return std::nullopt;
  return Date{sys_days{ymd} + hours{h} + minutes{mi} + seconds{s}};
}

}  // namespace orvane
