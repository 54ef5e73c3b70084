#pragma once
// Wall-clock dates, written as ISO 8601 in UTC with whole seconds: YYYY-MM-DDThh:mm:ssZ.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using Date = std::chrono::system_clock::time_point;
using WallClock = std::function<Date()>;

// The system's wall clock.
Date systemNow();

// Fractions of a second are dropped (towards the past).
std::string iso8601(Date date);
// Accepts exactly YYYY-MM-DDThh:mm:ssZ with a valid calendar date in the years 1678 to 2261
// (what a Date can hold); anything else gives nullopt.
std::optional<Date> parseISO8601(std::string_view text);

// Whole seconds since 1970, rounded towards the past.
long long secondsSince1970(Date date);
// Seconds from `from` to `to` as a double (negative when `to` is earlier).
double secondsBetween(Date from, Date to);

}  // namespace orvane
