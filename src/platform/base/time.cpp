/*
 * Converts between a count of seconds and nanoseconds, calendar fields and RFC 3339 text. Parsing
 * checks the fields, turns the date into days since 1970 and subtracts the offset; formatting adds
 * the offset back and splits the result through ToCivil. The stored seconds are always UTC, and
 * the offset only changes how an instant is shown. Divisions that can meet times before 1970 round
 * down, so that the remainder stays non-negative.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>

namespace base {
namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (any year).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For March onwards the -3 wraps in unsigned arithmetic and the sum wraps back, giving March 0
  // and February 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: finds the 400-year era, the year within it, then the March-based month
// and day.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365; without these corrections the last days of a
  // cycle would land in the wrong year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous March-based year, so the calendar year is
  // one higher.
  y += m <= 2;
}

// C++ division truncates toward zero; one is subtracted when the signs differ and there is a
// remainder. floorDiv(-1, 1000000000) is -1, which leaves 999,999,999 nanoseconds in
// FromUnixNanos.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int32_t LocalOffset(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm;
  // A time the C library cannot convert is shown with offset 0.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::FromUnixNanos(int64_t ns, bool local) {
  Time t;
  t.sec = floorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  if (local) {
    t.offset = LocalOffset(t.sec);
    t.utc = false;
  }
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, bool local) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count(), local);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now(), true); }

int64_t Time::UnixNanos() const {
  // One second below the largest whole second, so that neither the multiplication nor adding nsec
  // can overflow. The zero time lies far below -kMax and gives INT64_MIN.
  constexpr int64_t kMax = INT64_MAX / 1000000000 - 1;
  if (sec > kMax) return INT64_MAX;
  if (sec < -kMax) return INT64_MIN;
  return sec * 1000000000 + nsec;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(UnixNanos())));
}

// Only the display fields change; sec and nsec stay, so the result compares equal to the original.
Time Time::UTC() const {
  Time t = *this;
  t.offset = 0;
  t.utc = true;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.offset = LocalOffset(sec);
  t.utc = false;
  return t;
}

Civil ToCivil(const Time& t) {
  int64_t local = t.sec + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  Civil c;
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  // days % 7 lies in -6..6, and adding 11 rather than 4 keeps the sum positive. Day 0 gives 11 % 7
  // = 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  int64_t wd = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd);
  return c;
}

namespace {
std::string format(const Time& t, bool fraction) {
  Civil c = ToCivil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                        c.minute, c.second);
  std::string s(buf, static_cast<size_t>(n));
  if (fraction && t.nsec != 0) {
    char f[16];
    // Padding to nine digits keeps leading zeros: 5,000,000 ns prints as 005000000 and is trimmed
    // to 005.
    std::snprintf(f, sizeof f, "%09d", t.nsec);
    std::string frac(f);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  // A local time whose offset happens to be 0 also prints "Z", not "+00:00".
  if (t.utc || t.offset == 0) {
    s += 'Z';
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -19800 gives
    // "-05:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    s += buf;
  }
  return s;
}
}  // namespace

std::string FormatRFC3339Nano(const Time& t) { return format(t, true); }
std::string FormatRFC3339(const Time& t) { return format(t, false); }

bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Written only on success; a failed call leaves out untouched.
  out = v;
  return true;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\" as RFC 3339", ErrorKind::Invalid); };
  auto digits = [&](size_t pos, size_t n, int& out) { return ParseDigits(s, pos, n, out); };
  int y, mo, d, h, mi, se;
  // The length test comes before any direct index: 19 characters of date and time plus at least
  // one for the zone.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so the leap year is tested apart. Second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59)
    return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100,000,000 ns. After nine digits scale is 0 and further digits
      // are read but dropped, so the value is cut, not rounded.
      if (scale > 0) {
        nsec += static_cast<int32_t>((s[i] - '0') * scale);
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  Time t;
  int32_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    t.utc = true;
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    t.utc = false;
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local clock time minus the offset gives UTC: 08:00 at +08:00 is stored as 00:00.
  t.sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

}  // namespace base
