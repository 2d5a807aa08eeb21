/*
 * Checks parsing, formatting and calendar conversion against fixed texts, so no result depends on
 * the zone of the machine.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Time, RoundTripsRFC3339) {
  const char* same[] = {
      "0001-01-01T00:00:00Z",          "2024-02-29T23:59:59Z",
      "2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.1+08:00",
      "1969-12-31T23:59:59.5-05:30",   "9999-12-31T23:59:59.999999999Z",
  };
  // The samples are already in the form the formatter writes, without trailing zeros, so the text
  // must come back unchanged. The 1969 sample is after the epoch in UTC but one second before it
  // in local time, which exercises the downward rounding in ToCivil.
  for (const char* s : same) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
}

TEST(Time, FractionTrimmedAndZeroTime) {
  auto t = ParseRFC3339("2024-01-02T03:04:05.120000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339(*t), "2024-01-02T03:04:05Z");

  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_LT(zero, *t);
}

TEST(Time, OffsetsCompareAsInstants) {
  auto a = ParseRFC3339("2024-01-02T08:00:00+08:00");
  auto b = ParseRFC3339("2024-01-02T00:00:00Z");
  ASSERT_TRUE(a && b);
  // Equality ignores the offset, so the UTC text below is what shows that the conversion is right.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->UnixNanos(), b->UnixNanos());
  EXPECT_EQ(FormatRFC3339Nano(a->UTC()), "2024-01-02T00:00:00Z");
}

TEST(Time, RefusesMalformed) {
  // Among these are a missing zone, a leap day in a common year, a point without digits, an offset
  // without its colon and text after the zone.
  for (const char* s : {"", "2024-01-02", "2024-01-02T03:04:05", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                        "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0800", "2024-01-02T03:04:05Zx",
                        "2024-01-02 03:04:05Z"})
    EXPECT_FALSE(ParseRFC3339(s)) << s;
}

TEST(Time, CivilFieldsAndUnixNanos) {
  auto t = Time::FromUnixNanos(1700000000123456789LL, false);
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.123456789Z");
  Civil c = ToCivil(t);
  EXPECT_EQ(c.year, 2023);
  EXPECT_EQ(c.weekday, 2);  // Tuesday
  EXPECT_EQ(t.UnixNanos(), 1700000000123456789LL);
  // One nanosecond before the epoch must become second -1 with 999,999,999 ns, not a negative
  // fraction.
  auto neg = Time::FromUnixNanos(-1, false);
  EXPECT_EQ(FormatRFC3339Nano(neg), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace base
