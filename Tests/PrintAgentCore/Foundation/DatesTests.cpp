/*
 * Pins the conversion between a Date and its UTC text in both directions. Writing drops the
 * fraction of a second, and reading accepts one exact form, the same one that writing produces. A
 * round trip ties the two together, and a list of near misses shows what the reader turns away.
 * The tests share only the at() helper and keep no state between them.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/Foundation/Dates.hpp"

namespace orvane {
namespace {

using namespace std::chrono;

// The milliseconds are added to the seconds, so at(-1, 500) is half a second before 1970, not one
// and a half.
Date at(long long seconds, int milliseconds = 0) { return Date{std::chrono::seconds{seconds} + std::chrono::milliseconds{milliseconds}}; }

TEST(ISO8601, WritesWholeSecondsInUTC) {
  EXPECT_EQ(iso8601(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601(at(1'700'000'000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(iso8601(at(1'700'000'000, 999)), "2023-11-14T22:13:20Z");  // the fraction is dropped
  // The time here is -0.5 s: rounding down gives second -1, while cutting towards zero would give
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(iso8601(at(-1, 500)), "1969-12-31T23:59:59Z");              // towards the past
  EXPECT_EQ(iso8601(at(951'782'400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(secondsSince1970(at(-1, 500)), -1);
  EXPECT_EQ(secondsSince1970(at(1'700'000'000, 999)), 1'700'000'000);
}

TEST(ISO8601, ReadsWhatItWrites) {
  // Besides the epoch, the values cover a leap day, the last second of 2099 and a whole day before
  // 1970.
  for (long long s : {0LL, 1'700'000'000LL, 951'782'400LL, 4'102'444'799LL, -86'400LL}) {
    SCOPED_TRACE(s);
    auto text = iso8601(at(s));
    EXPECT_EQ(parseISO8601(text), at(s));
  }
  EXPECT_EQ(parseISO8601("2024-02-29T23:59:59Z"), at(1'709'251'199));
}

TEST(ISO8601, RefusesOtherFormsAndImpossibleDates) {
  for (const char* text : {
           "2023-11-14T22:13:20.5Z",     // a fraction
           "2023-11-14T22:13:20+00:00",  // an offset
           "2023-11-14T23:13:20+01:00",
           "2023-11-14T22:13:20",        // no zone
           "2023-11-14 22:13:20Z",
           "2023-11-14t22:13:20Z",
           "2023-11-14T22:13:20z",
           "20231114T221320Z",
           "2023-11-14",
           " 2023-11-14T22:13:20Z",
           "2023-11-14T22:13:20Z ",
           "+2023-11-14T22:13:20Z",
           "2023-1-14T22:13:20Z",
           "2023-11-14T22:13:2xZ",
           "2023-02-29T00:00:00Z",       // not a leap year
           "1900-02-29T00:00:00Z",
           "2024-04-31T00:00:00Z",
           "2023-13-01T00:00:00Z",
           "2023-00-10T00:00:00Z",
           "2023-11-00T00:00:00Z",
           "2023-11-14T24:00:00Z",
           "2023-11-14T23:60:00Z",
           "2023-11-14T23:59:60Z",       // leap seconds are not read
           "2300-01-01T00:00:00Z",       // beyond what a Date can hold
           "1600-01-01T00:00:00Z",
           "",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseISO8601(text), std::nullopt);
  }
}

TEST(SecondsBetween, IsSignedAndKeepsFractions) {
  // The result is the second argument minus the first: 12.5 - 10 = 2.5.
  EXPECT_DOUBLE_EQ(secondsBetween(at(10), at(12, 500)), 2.5);
  EXPECT_DOUBLE_EQ(secondsBetween(at(12, 500), at(10)), -2.5);
}

}  // namespace
}  // namespace orvane
