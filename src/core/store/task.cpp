/*
 * Works out when a repeating task is due, and checks and converts the task records. TaskDue picks
 * a Zone from the given time, anchorOf finds the bound a slot must reach, and latestSlot walks
 * back day by day to the newest slot not later than now. Slots are built from local day numbers
 * and clock text and turned into Unix seconds by Zone, so a task keeps its clock time when the
 * offset changes. NormalizeTasks brings records into canonical form; the scheduling side still
 * trims text and folds weekday names itself, so it does not depend on that step.
 */
#include "store/task.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/utf8.h"
#include "store/disk.h"

namespace store {
namespace {

using base::Fail;

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// Plain division rounds toward zero; one is taken off when there is a remainder and the signs
// differ. floorDiv(-1, 86400) is -1, so a moment before 1970 falls on the right day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- Weekdays --------------------------------------------------------------------------------

struct Day {
  std::string_view name;
  std::string_view label;
  int number;  // 0 = Sunday, as the calendar counts
};

// Canonical order: Monday first.
constexpr std::array<Day, 7> kDays{{{"mon", "周一", 1},
                                    {"tue", "周二", 2},
                                    {"wed", "周三", 3},
                                    {"thu", "周四", 4},
                                    {"fri", "周五", 5},
                                    {"sat", "周六", 6},
                                    {"sun", "周日", 0}}};

struct Alias {
  std::string_view alias;
  std::string_view name;
};

// Matching is exact, so Latin spellings have to be lower case here; canonicalWeekday lowers the
// input for its second try. The right-hand names must be those of kDays, or dayByName finds
// nothing.
constexpr std::array<Alias, 33> kAliases{{
    {"mon", "mon"},       {"monday", "mon"},    {"周一", "mon"},     {"星期一", "mon"},
    {"tue", "tue"},       {"tues", "tue"},      {"tuesday", "tue"},  {"周二", "tue"},
    {"星期二", "tue"},    {"wed", "wed"},       {"wednesday", "wed"}, {"周三", "wed"},
    {"星期三", "wed"},    {"thu", "thu"},       {"thur", "thu"},     {"thurs", "thu"},
    {"thursday", "thu"},  {"周四", "thu"},      {"星期四", "thu"},   {"fri", "fri"},
    {"friday", "fri"},    {"周五", "fri"},      {"星期五", "fri"},   {"sat", "sat"},
    {"saturday", "sat"},  {"周六", "sat"},      {"星期六", "sat"},   {"sun", "sun"},
    {"sunday", "sun"},    {"周日", "sun"},      {"星期日", "sun"},   {"星期天", "sun"},
    {"周天", "sun"},
}};

std::string_view lookupAlias(std::string_view s) {
  for (const auto& a : kAliases)
    if (a.alias == s) return a.name;
  return {};
}

const Day* dayByName(std::string_view name) {
  for (const auto& d : kDays)
    if (d.name == name) return &d;
  return nullptr;
}

// An unknown repeat text gives an empty mode and runs on no day. Weekdays are folded here, so
// "Monday" matches 1 even in a record that was not normalized; an unknown entry is passed over.
bool runsOn(const Task& t, int weekday) {
  std::string mode = t.RepeatMode();
  if (mode == "daily") return true;
  if (mode == "weekdays") return weekday >= 1 && weekday <= 5;
  if (mode == "weekly") {
    for (const auto& w : t.weekdays) {
      const Day* d = dayByName(canonicalWeekday(w));
      if (d && d->number == weekday) return true;
    }
  }
  return false;
}

// ---- Clock and calendar text -------------------------------------------------------------------

// A decimal integer as a lenient integer reader takes it: an optional sign, then digits.
bool readInt(std::string_view s, int& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // An empty text or a lone sign has no digits and is refused.
  if (i >= s.size()) return false;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The colon must be the third of five characters: "09:30" passes, "9:30" does not. readInt accepts
// a sign, so the range check also has to keep out "-1:30". The outputs may be written even when
// the result is false.
bool parseClock(std::string_view text, int& hour, int& minute) {
  if (text.size() != 5 || text[2] != ':') return false;
  if (!readInt(text.substr(0, 2), hour) || !readInt(text.substr(3, 2), minute)) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

bool fixedDigits(std::string_view s, size_t pos, size_t n, int& out) { return base::ParseDigits(s, pos, n, out); }

// "YYYY-MM-DD" as a day number (days since 1970-01-01).
bool parseDate(std::string_view s, int64_t& day) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !fixedDigits(s, 0, 4, y) || !fixedDigits(s, 5, 2, m) ||
      !fixedDigits(s, 8, 2, d))
    return false;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
  // The fields may be any digits up to here; ok() refuses dates the calendar lacks, such as
  // 2026-02-30.
  if (!ymd.ok()) return false;
  day = date::sys_days{ymd}.time_since_epoch().count();
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" as local seconds since 1970-01-01T00:00:00.
bool parseLocalDateTime(std::string_view s, int64_t& local) {
  int64_t day;
  int h, mi, se;
  if (s.size() != 19 || s[10] != 'T' || !parseDate(s.substr(0, 10), day) || !fixedDigits(s, 11, 2, h) ||
      s[13] != ':' || !fixedDigits(s, 14, 2, mi) || s[16] != ':' || !fixedDigits(s, 17, 2, se))
    return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  // Counted as if the local clock had no offset: "1970-01-02T01:00:00" gives 86400 + 3600 = 90000.
  // Only Zone::toUnix makes a real moment of it.
  local = day * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

// The remainder of a negative day is negative, so 11 (4 for Thursday plus a full week) keeps the
// sum positive. Day 0 gives 4, and day -1 gives 10 % 7 = 3, Wednesday.
int weekdayOf(int64_t day) { return static_cast<int>(((day % 7) + 11) % 7); }  // 1970-01-01: Thursday

// ---- Time zones --------------------------------------------------------------------------------

// Where local dates and clock times are read. The zone database answers for named zones; a TZ
// value it does not know (a POSIX rule such as "CST-8") is left to the C library, which
// understands those. No conversion here throws: a clock time that a change of clocks skips is
// placed at the end of the gap, one that occurs twice at its first occurrence.
class Zone {
 public:
  // The utc flag of the given time decides how dates and clock times are read, so a TaskDue call
  // with a UTC now schedules in UTC.
  static Zone Of(const base::Time& t) {
    if (t.utc) return Zone(Kind::Utc, nullptr);
    return Local();
  }

  bool utc() const { return kind_ == Kind::Utc; }

  int64_t offsetAt(int64_t unixSec) const {
    switch (kind_) {
      case Kind::Utc:
        return 0;
      case Kind::Libc:
        return base::LocalOffset(unixSec);
      case Kind::Db:
        try {
          return tz_->get_info(date::sys_seconds{std::chrono::seconds{unixSec}}).offset.count();
        } catch (...) {
          return base::LocalOffset(unixSec);
        }
    }
    return 0;
  }

  int64_t toUnix(int64_t localSec) const {
    switch (kind_) {
      case Kind::Utc:
        return localSec;
      case Kind::Libc: {
        // Offsets can be asked for only by Unix time. The first lookup treats the local seconds as
        // such, the second asks again at the resulting guess. At a fixed +8 hours, local 28800
        // gives guess 0 and result 0. The result is accepted only if its offset really holds at
        // that moment.
        int64_t guess = localSec - base::LocalOffset(localSec);
        int64_t off = base::LocalOffset(guess);
        int64_t t = localSec - off;
        if (base::LocalOffset(t) == off) return t;
        // In a gap: the offset after the change places the time past the gap's end.
        return localSec - base::LocalOffset(t);
      }
      case Kind::Db:
        try {
          return tz_->to_sys(date::local_seconds{std::chrono::seconds{localSec}}, date::choose::earliest)
              .time_since_epoch()
              .count();
        } catch (...) {
          return localSec - base::LocalOffset(localSec);
        }
    }
    return localSec;
  }

  // Eight hours ahead of UTC, 1970-01-01T20:00Z is 72000 + 28800 = 100800 local seconds, which is
  // day 1, January 2.
  int64_t localDay(int64_t unixSec) const { return floorDiv(unixSec + offsetAt(unixSec), 86400); }

  base::Time timeAt(int64_t unixSec) const {
    base::Time t;
    t.sec = unixSec;
    t.nsec = 0;
    t.utc = utc();
    t.offset = utc() ? 0 : static_cast<int32_t>(offsetAt(unixSec));
    return t;
  }

 private:
  enum class Kind { Utc, Db, Libc };
  Zone(Kind k, const date::time_zone* tz) : kind_(k), tz_(tz) {}

  // The process's zone. A changed TZ is followed at once; the zone behind /etc/localtime (which
  // takes a look at the file system) is looked up again after a second, since the scheduler asks
  // for every task in every frame.
  static Zone Local() {
    const char* env = std::getenv("TZ");
    struct Kept {
      bool made = false;
      bool hadEnv = false;
      std::string env;
      std::chrono::steady_clock::time_point at;
      Kind kind = Kind::Utc;
      const date::time_zone* tz = nullptr;
    };
    // One entry per thread, so no lock is needed. The TZ text is copied because the storage behind
    // getenv can change; tz is a borrowed pointer.
    thread_local Kept kept;
    const auto now = std::chrono::steady_clock::now();
    // With TZ set, the entry holds until its value changes; the one-second limit applies only
    // while TZ is unset. hadEnv keeps an unset TZ apart from an empty one, which means UTC.
    if (kept.made && kept.hadEnv == (env != nullptr) && (!env || kept.env == env) &&
        (env || now - kept.at < std::chrono::seconds(1))) {
      return Zone(kept.kind, kept.tz);
    }
    const Zone z = Lookup(env);
    kept.made = true;
    kept.hadEnv = env != nullptr;
    kept.env = env ? env : "";
    kept.at = now;
    kept.kind = z.kind_;
    kept.tz = z.tz_;
    return z;
  }

  static Zone Lookup(const char* env) {
    try {
      if (!env) return Zone(Kind::Db, date::current_zone());
      std::string_view name = env;
      // ":Asia/Shanghai" and "/usr/share/zoneinfo/Asia/Shanghai" both end up as "Asia/Shanghai".
      // An absolute path elsewhere has no name to look up and goes to the C library.
      if (!name.empty() && name[0] == ':') name.remove_prefix(1);
      if (name.empty()) return Zone(Kind::Utc, nullptr);  // as the C library reads an empty TZ
      if (name[0] == '/') {
        constexpr std::string_view dir = "/usr/share/zoneinfo/";
        if (name.substr(0, dir.size()) != dir) return Zone(Kind::Libc, nullptr);
        name.remove_prefix(dir.size());
      }
      return Zone(Kind::Db, date::locate_zone(name));
    } catch (...) {
      return Zone(Kind::Libc, nullptr);
    }
  }

  Kind kind_;
  const date::time_zone* tz_;
};

// The time at the clock's hour and minute on the given local day.
bool clockOn(const Zone& z, int64_t day, std::string_view clock, int64_t& unixSec) {
  int h, m;
  if (!parseClock(clock, h, m)) return false;
  unixSec = z.toUnix(day * 86400 + h * 3600 + m * 60);
  return true;
}

// The lower bound for a slot. inclusive says whether a slot exactly at sec counts; found stays
// false when the stored text cannot be read, and TaskDue then reports no slot.
struct Anchor {
  int64_t sec = 0;
  bool inclusive = false;
  bool found = false;
};

Anchor anchorOf(const Zone& z, const base::Time& now, const Task& t) {
  Anchor a;
  std::string lastRun = trimmed(t.lastRun);
  std::string created = trimmed(t.created);
  // lastRun outranks created. Its day is combined with the present clock time and excluded, so one
  // day never yields two runs: after a run on the 5th at 09:00, moving the task to 18:00 moves the
  // anchor to 18:00 too, and that slot is not greater.
  if (!lastRun.empty()) {
    int64_t day;
    if (!parseDate(lastRun, day) || !clockOn(z, day, trimmed(t.at), a.sec)) return a;
    a.inclusive = false;
  } else if (created.empty()) {
    // With neither date known, the bound is the start of today: a slot earlier today is still due,
    // yesterday's is not.
    a.sec = z.toUnix(z.localDay(now.sec) * 86400);
    a.inclusive = true;
  } else {
    int64_t local;
    if (!parseLocalDateTime(created, local)) return a;
    // A task created at 10:00 for 09:00 has today's slot before the anchor, so its first run is on
    // the next matching day.
    a.sec = z.toUnix(local);
    a.inclusive = true;
  }
  a.found = true;
  return a;
}

// The most recent slot not later than now, looked for over today and the seven days before.
bool latestSlot(const Zone& z, const base::Time& now, const Anchor& a, const Task& t, int64_t& slot) {
  int64_t today = z.localDay(now.sec);
  std::string clock = trimmed(t.at);
  // Today's slot may still lie ahead, hence eight days and not seven. A weekly Monday 09:00 task
  // asked about on Monday at 08:00 finds its slot at back = 7.
  for (int back = 0; back <= 7; ++back) {
    int64_t day = today - back;
    if (!runsOn(t, weekdayOf(day))) continue;
    int64_t s;
    if (!clockOn(z, day, clock, s)) continue;
    if (s > now.sec) continue;  // slots carry no fraction: equal seconds are not later
    slot = s;
    // The search ends here even if the anchor rules the slot out, since older slots lie further
    // before it. slot has been written in either case and is meaningful only on true.
    return a.inclusive ? s >= a.sec : s > a.sec;
  }
  return false;
}

}  // namespace

// Empty text means daily, while unknown text gives "", which TaskDue takes as never due.
std::string Task::RepeatMode() const {
  std::string r = trimmed(repeat);
  if (r.empty() || r == "daily") return "daily";
  if (r == "weekdays" || r == "weekly") return r;
  return "";
}

base::Json ToJSON(const Task& t) {
  base::Json j = base::Json::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["at"] = t.at;
  // Optional values are left out when empty; enabled is written even when false.
  if (!t.repeat.empty()) j["repeat"] = t.repeat;
  if (!t.weekdays.empty()) j["weekdays"] = t.weekdays;
  j["enabled"] = t.enabled;
  if (!t.lastRun.empty()) j["lastRun"] = t.lastRun;
  if (!t.lastSkipped.empty()) j["lastSkipped"] = t.lastSkipped;
  if (!t.created.empty()) j["created"] = t.created;
  return j;
}

base::Status FromJSON(const base::Json& j, Task& t) {
  base::ObjectReader r(j);
  // The list is built in full before the first check, so every Get has run by then. The first
  // failure in this order is returned, and t may hold the other fields already.
  for (auto s : {r.Get("id", t.id), r.Get("title", t.title), r.Get("at", t.at), r.Get("repeat", t.repeat),
                 r.Get("weekdays", t.weekdays), r.Get("enabled", t.enabled), r.Get("lastRun", t.lastRun),
                 r.Get("lastSkipped", t.lastSkipped), r.Get("created", t.created)})
    if (!s) return s;
  return base::Ok();
}

bool validClock(std::string_view text) {
  int h, m;
  return parseClock(text, h, m);
}

std::string canonicalWeekday(std::string_view text) {
  std::string_view s = base::utf8::TrimSpace(text);
  if (s.empty()) return "";
  if (auto n = lookupAlias(s); !n.empty()) return std::string(n);
  // The second try, in lower case, turns "Monday" into "mon"; a word still unknown gives "".
  return std::string(lookupAlias(base::utf8::ToLower(s)));
}

base::Result<std::vector<std::string>> canonicalWeekdays(const std::vector<std::string>& days) {
  // The set drops duplicates and the walk over kDays restores the order: {"周日", "Monday", "mon"}
  // becomes {"mon", "sun"}. One unknown word fails the whole list, while an empty list stays empty
  // without an error.
  std::set<std::string> seen;
  for (const auto& d : days) {
    std::string c = canonicalWeekday(d);
    if (c.empty()) return Fail(std::string(kTaskWeekdayText), base::ErrorKind::Invalid);
    seen.insert(c);
  }
  std::vector<std::string> out;
  for (const auto& d : kDays)
    if (seen.count(std::string(d.name))) out.emplace_back(d.name);
  return out;
}

std::string RepeatLabel(const Task& t) {
  std::string mode = t.RepeatMode();
  if (mode == "daily") return "每天";
  if (mode == "weekdays") return "工作日";
  if (mode == "weekly") {
    std::string out = "每";
    bool any = false;
    for (const auto& d : kDays) {
      if (!runsOn(t, d.number)) continue;
      if (any) out += "、";
      out += d.label;
      any = true;
    }
    // Monday and Wednesday give "每周一、周三"; without a recognised day only "每周" is left.
    return any ? out : "每周";
  }
  return trimmed(t.repeat);
}

std::string FormatTaskCreated(const base::Time& t) {
  base::Civil c = base::ToCivil(t);
  char buf[32];
  // With a four-digit year this is the 19-character form parseLocalDateTime reads. It carries no
  // zone, so anchorOf reads it in the zone of now.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  return std::string(buf, static_cast<size_t>(n));
}

// Works on copies and stops at the first bad task, so the caller gets the whole list normalized or
// an error, never a part.
base::Result<std::vector<Task>> NormalizeTasks(const std::vector<Task>& tasks) {
  auto bad = [](std::string_view msg) { return Fail(std::string(msg), base::ErrorKind::Invalid); };
  std::vector<Task> out;
  out.reserve(tasks.size());
  std::set<std::string> ids;
  for (const Task& in : tasks) {
    Task t = in;
    t.id = trimmed(t.id);
    t.title = trimmed(t.title);
    t.at = trimmed(t.at);
    if (!checkID(t.id)) return bad(kTaskNoIDText);
    // Compared after trimming, so "a" and " a" collide.
    if (!ids.insert(t.id).second) return bad(kTaskDuplicateIDText);
    if (t.title.empty()) return bad(kTaskNoTitleText);
    if (base::utf8::Count(t.title) > kTaskTitleMax || t.title.find_first_of("\r\n") != std::string::npos)
      return bad(kTaskTitleText);
    if (!validClock(t.at)) return bad(kTaskClockText);
    int64_t day;
    if (!t.lastRun.empty() && !parseDate(t.lastRun, day)) return bad(kTaskLastRunText);
    if (!t.lastSkipped.empty() && !parseDate(t.lastSkipped, day)) return bad(kTaskLastSkippedText);

    t.repeat = trimmed(t.repeat);
    if (t.repeat.empty() || t.repeat == "daily" || t.repeat == "weekdays") {
      // Days left over from an earlier weekly setting are dropped, as these modes do not use them.
      t.weekdays.clear();
    } else if (t.repeat == "weekly") {
      auto days = canonicalWeekdays(t.weekdays);
      if (!days) return Fail(days.error());
      // canonicalWeekdays accepts an empty list, but a weekly task without a day would never run.
      if (days->empty()) return bad(kTaskNoDayText);
      t.weekdays = std::move(*days);
    } else {
      return bad(kTaskRepeatText);
    }
    t.created = trimmed(t.created);
    int64_t local;
    if (!t.created.empty() && !parseLocalDateTime(t.created, local)) return bad(kTaskCreatedText);
    out.push_back(std::move(t));
  }
  return out;
}

// Reports the newest slot after the anchor, if there is one, and whether it is late or too old to
// run. enabled and lastSkipped are not consulted, so they are left to the caller.
TaskSlot TaskDue(const base::Time& now, const Task& t) {
  TaskSlot r;
  if (t.RepeatMode().empty() || !validClock(trimmed(t.at))) return r;
  Zone z = Zone::Of(now);
  Anchor a = anchorOf(z, now, t);
  if (!a.found) return r;
  int64_t slot;
  if (!latestSlot(z, now, a, t, slot)) return r;
  r.slot = z.timeAt(slot);
  r.found = true;
  // Exactly a day old still counts as late, not skipped.
  int64_t ageSec = now.sec - slot;
  // Slots are whole seconds, so at an equal age the fraction of now decides whether the limit has
  // been passed.
  if (ageSec > kTaskSkipAfterSeconds || (ageSec == kTaskSkipAfterSeconds && now.nsec > 0)) {
    r.skipped = true;
    return r;
  }
  // Lateness is judged by the minute: for a 09:00 slot, 09:00:45 rounds down to 09:00 and is on
  // time, while 09:01:00 is late.
  int64_t minute = floorDiv(now.sec, 60) * 60;
  r.late = minute > slot;
  return r;
}

}  // namespace store
