#pragma once
// Record times: RFC 3339 with up to nine fraction digits (trailing zeros dropped) and "Z" or a
// numeric offset. Seconds are kept as a 64-bit count so the zero time 0001-01-01T00:00:00Z (what
// an absent time reads as) is an ordinary value and never overflows a nanosecond clock.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroSec;  // seconds since the Unix epoch, UTC
  int32_t nsec = 0;        // 0..999,999,999
  int32_t offset = 0;      // seconds east of UTC, for formatting
  bool utc = true;         // formats with "Z" (offset 0)

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }

  static Time Now();  // local time, with the local offset
  static Time FromUnixNanos(int64_t ns, bool local = true);
  static Time FromSys(std::chrono::system_clock::time_point tp, bool local = true);
  std::chrono::system_clock::time_point ToSys() const;  // clamps outside the clock's range
  int64_t UnixNanos() const;                             // saturates outside the int64 range

  // The same instant shown in UTC or in the process's local zone.
  Time UTC() const;
  Time Local() const;

  // Instants compare regardless of the offset they are shown in.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// "2006-01-02T15:04:05.999999999Z07:00"
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00" (no fraction)
std::string FormatRFC3339(const Time& t);
// Accepts a fraction of any length (kept to nanoseconds), "Z"/"z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view s);

// Local civil time of t: year, month (1-12), day, hour, minute, second, weekday (0 = Sunday).
struct Civil {
  int year, month, day, hour, minute, second, weekday;
};
Civil ToCivil(const Time& t);  // in the offset t carries

// Exactly n ASCII digits of s at pos, as a number; false when any is missing or not a digit.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out);

// Offset of the process's local zone at an instant (seconds east of UTC).
int32_t LocalOffset(int64_t unixSec);

}  // namespace base
