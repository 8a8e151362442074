/*
 * Checks that Unix milliseconds and RFC 3339 text convert into each other, including at the edges
 * of their ranges. Text that can't be parsed and times that can't be formatted yield the current
 * time instead of an error, so those cases are compared with clock readings taken around the call.
 * File times behave differently: a value that doesn't fit comes back as nullopt.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/base/clock.hpp"

namespace host::base {
namespace {

TEST(Clock, FormatsMillisecondsAsUtcText) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Times before 1970 round down to the second, so -1 is second -1 plus 999 ms. Years outside 0000
  // to 9999 are written with a sign.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {1714554187042, "2024-05-01T09:03:07.042Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
      {-62167219200001, "-0001-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::format_rfc3339_ms(c.ms), c.text) << c.ms;
}

TEST(Clock, OutOfRangeTimesWriteTheCurrentTime) {
  for (auto ms : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const auto before = base::now_ms();
    const auto text = base::format_rfc3339_ms(ms);
    // 24 characters is the length with a four-digit year, so no signed year was written.
    ASSERT_EQ(text.size(), 24u) << text;
    EXPECT_GE(base::parse_rfc3339_ms(text), before - 1000);
  }
}

TEST(Clock, ParsesRfc3339AndFallsBackToNow) {
  struct Case {
    const char* text;
    std::int64_t ms;
  };
  // Digits past the millisecond are cut, not rounded: .0019 gives 1. An offset is subtracted:
  // 12:00 at -02:30 is 14:30 UTC.
  const Case good[] = {
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01t00:00:00.0019z", 1},
      {"1970-01-01 00:00:01Z", 1000},
      {"1969-12-31T23:59:60Z", 0},  // a leap second runs into the next minute
      {"2024-02-29T12:00:00.5-02:30", 1709217000500},
  };
  for (const auto& c : good) EXPECT_EQ(base::parse_rfc3339_ms(c.text), c.ms) << c.text;

  for (const char* bad : {"", "word", "2024-01-01", "2024-01-01T00:00:00", " 2024-01-01T00:00:00Z",
                          "2024-01-01T00:00:00Z ", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-13-01T00:00:00Z", "+2024-01-01T00:00:00Z"}) {
    const auto before = base::now_ms();
    const auto got = base::parse_rfc3339_ms(bad);
    EXPECT_GE(got, before) << bad;
    EXPECT_LE(got, base::now_ms()) << bad;
  }
}

TEST(Clock, RoundTripsOverTheFourDigitYears) {
  // Steps of about 313 years from the start of year 0000; the odd step varies the milliseconds
  // too.
  for (std::int64_t ms = -62167219200000; ms < 253402300800000; ms += 9876543210987) {
    EXPECT_EQ(base::parse_rfc3339_ms(base::format_rfc3339_ms(ms)), ms) << ms;
  }
}

TEST(Clock, FileTimesDropTheSubMillisecondPart) {
  EXPECT_EQ(base::datetime_from_unix(0, 999999), 0);
  EXPECT_EQ(base::datetime_from_unix(-1, 500000000), -500);
  EXPECT_EQ(base::datetime_from_unix(std::numeric_limits<std::int64_t>::max(), 0), std::nullopt);
}

}  // namespace
}  // namespace host::base
