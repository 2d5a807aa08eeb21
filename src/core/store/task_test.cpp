/*
 * Pins down when a task's slot counts as due, late or skipped, and how task fields are checked,
 * labelled and stored as JSON. The due tests first set the process's zone through a scope object,
 * then build "now" and the expected slot from a named zone, and compare the result of TaskDue with
 * that. TZ is shared by the whole process, so such a scope must be opened before the code under
 * test reads a local time. The remaining tests feed small literal inputs and compare exact texts
 * or messages.
 */
#include "store/task.h"

#include <date/date.h>
#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>

namespace store {
namespace {

// Sets the process's zone for one test, the way the program would see a changed TZ.
class ZoneScope {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive the change. tzset then makes the C library read the new TZ.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from set to an empty text, so the destructor
  // unsets it in that case.
  std::optional<std::string> old_;
};

// A local time in the named zone, built independently of the code under test.
base::Time At(const char* zone, int y, int mo, int d, int h, int mi, int s = 0, int64_t ns = 0) {
  using namespace std::chrono;
  auto local = date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
  // Without a choice, to_sys throws for a local time that a clock change skips or doubles. With
  // earliest, a doubled time gives its first occurrence and a skipped one gives the moment of the
  // change.
  auto sys = date::locate_zone(zone)->to_sys(local, date::choose::earliest);
  return base::Time::FromUnixNanos(duration_cast<nanoseconds>(sys.time_since_epoch()).count() + ns, true);
}

// A valid task with repeat left empty, which reads as daily, and with no created or lastRun, so
// each test sets only the field it is about.
Task Daily(std::string at) {
  Task t;
  t.id = "task-1";
  t.title = "写日报";
  t.at = std::move(at);
  t.enabled = true;
  return t;
}

// When found is false the loop stops before reading slot, late and skipped, so those rows leave
// them blank. The nanosecond in now exists for the 24-hour boundary.
struct DueCase {
  std::string name;
  Task task;
  int now[7];  // y, mo, d, h, mi, s, ns
  bool found;
  int slot[5];  // y, mo, d, h, mi of the slot, local
  bool late;
  bool skipped;
};

std::vector<DueCase> dueCases() {
  // 2026-06-11 is a Thursday; no zone below changes its clocks in June.
  std::vector<DueCase> cs;
  Task created = Daily("09:00");
  created.created = "2026-06-11T08:30:00";
  // Today's 09:00 has not come yet, and yesterday's lies before the task was created at 08:30, so
  // nothing is due.
  cs.push_back({"before the first slot", created, {2026, 6, 11, 8, 59, 59, 0}, false, {}, false, false});
  // Thirty seconds past is still within the slot's own minute, so it is not late; the next row,
  // five minutes past, is.
  cs.push_back({"on time", created, {2026, 6, 11, 9, 0, 30, 0}, true, {2026, 6, 11, 9, 0}, false, false});
  cs.push_back({"late", created, {2026, 6, 11, 9, 5, 0, 0}, true, {2026, 6, 11, 9, 0}, true, false});

  Task ranToday = Daily("09:00");
  ranToday.lastRun = "2026-06-11";
  // lastRun holds only a date, so it marks that whole day's slot as handled, even at the slot's
  // own minute.
  cs.push_back({"slot equals anchor", ranToday, {2026, 6, 11, 9, 0, 30, 0}, false, {}, false, false});
  cs.push_back({"next day", ranToday, {2026, 6, 12, 9, 0, 0, 0}, true, {2026, 6, 12, 9, 0}, false, false});

  Task weekAgo = Daily("09:00");
  weekAgo.lastRun = "2026-06-04";
  // The slots from June 5 to June 11 were all missed, yet only the newest is returned: a long
  // pause leads to one run, not seven.
  cs.push_back({"one catch-up", weekAgo, {2026, 6, 11, 10, 0, 0, 0}, true, {2026, 6, 11, 9, 0}, true, false});
  // Today's slot is an hour away, so yesterday's is the newest. At 23 hours old it is within the
  // one-day limit and is still caught up.
  cs.push_back({"yesterday 23h old", weekAgo, {2026, 6, 11, 8, 0, 0, 0}, true, {2026, 6, 10, 9, 0}, true, false});

  Task weekdays = Daily("09:00");
  weekdays.repeat = "weekdays";
  weekdays.lastRun = "2026-06-11";
  // June 15 is a Monday and its slot is an hour away. The weekend has none, so Friday's is the
  // newest, 71 hours old and therefore skipped.
  cs.push_back({"weekdays skip Friday", weekdays, {2026, 6, 15, 8, 0, 0, 0}, true, {2026, 6, 12, 9, 0}, false, true});

  Task monday = Daily("09:00");
  monday.repeat = "weekly";
  monday.weekdays = {"mon"};
  monday.created = "2026-06-14T12:00:00";
  cs.push_back({"weekly Monday seen Wednesday", monday, {2026, 6, 17, 10, 0, 0, 0}, true, {2026, 6, 15, 9, 0}, false, true});

  Task thursday = Daily("09:00");
  thursday.repeat = "weekly";
  thursday.weekdays = {"thu"};
  thursday.lastRun = "2026-06-04";
  // The limit is inclusive: a slot exactly 86400 seconds old still runs late, and one nanosecond
  // more turns it into a skipped one with late false.
  cs.push_back({"exactly 24 hours", thursday, {2026, 6, 12, 9, 0, 0, 0}, true, {2026, 6, 11, 9, 0}, true, false});
  cs.push_back({"24 hours and 1 ns", thursday, {2026, 6, 12, 9, 0, 0, 1}, true, {2026, 6, 11, 9, 0}, false, true});

  Task friday = Daily("09:00");
  friday.repeat = "weekly";
  friday.weekdays = {"fri"};
  friday.lastRun = "2026-05-01";
  // Now is Friday at 08:00, before that day's slot, so the search must reach the same weekday a
  // full seven days back; stopping at six would find nothing.
  cs.push_back({"weekly seven days back", friday, {2026, 6, 12, 8, 0, 0, 0}, true, {2026, 6, 5, 9, 0}, false, true});

  Task noMode = Daily("09:00");
  noMode.repeat = "Daily";
  // Mode names are case-sensitive, so "Daily" matches no mode.
  cs.push_back({"no mode never due", noMode, {2026, 6, 11, 10, 0, 0, 0}, false, {}, false, false});
  Task badRun = Daily("09:00");
  badRun.lastRun = "2026-6-1";
  // A last run that cannot be read makes nothing due, rather than counting as never run, which
  // would fire the task.
  cs.push_back({"unreadable last run", badRun, {2026, 6, 11, 10, 0, 0, 0}, false, {}, false, false});
  Task plus = Daily("+9:05");
  cs.push_back({"signed clock", plus, {2026, 6, 11, 9, 5, 0, 0}, true, {2026, 6, 11, 9, 5}, false, false});
  return cs;
}

class TaskDueZones : public ::testing::TestWithParam<const char*> {};

TEST_P(TaskDueZones, Table) {
  const char* zone = GetParam();
  ZoneScope scope(zone);
  for (const auto& c : dueCases()) {
    SCOPED_TRACE(c.name);
    base::Time now = At(zone, c.now[0], c.now[1], c.now[2], c.now[3], c.now[4], c.now[5], c.now[6]);
    TaskSlot r = TaskDue(now, c.task);
    ASSERT_EQ(r.found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(r.slot, At(zone, c.slot[0], c.slot[1], c.slot[2], c.slot[3], c.slot[4]));
    // The slot is shown in the process's zone.
    base::Civil civ = base::ToCivil(r.slot);
    EXPECT_EQ(civ.hour, c.slot[3]);
    EXPECT_EQ(r.late, c.late);
    EXPECT_EQ(r.skipped, c.skipped);
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, TaskDueZones, ::testing::Values("Asia/Shanghai", "America/New_York"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names may not contain a slash, so "America/New_York" becomes
                           // "New_York" here and "NewYork" below. Without a slash, npos + 1 wraps
                           // to 0 and the whole name is kept.
                           name = name.substr(name.find('/') + 1);
                           std::erase(name, '_');
                           return name;
                         });

TEST(TaskDue, ClockChangesNeverThrow) {
  struct Case {
    const char* zone;
    int y, mo, d;
  };
  // Spring-forward days (02:30 does not exist) and fall-back days (it occurs twice).
  for (Case c : {Case{"Europe/Berlin", 2026, 3, 29}, Case{"Europe/Berlin", 2026, 10, 25},
                 Case{"America/New_York", 2026, 3, 8}, Case{"America/New_York", 2026, 11, 1}}) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.mo));
    ZoneScope scope(c.zone);
    Task t = Daily("02:30");
    // Noon lies after the clock change in each case, so the 02:30 slot is hours old but well
    // inside the one-day limit.
    base::Time now = At(c.zone, c.y, c.mo, c.d, 12, 0);
    TaskSlot r;
    ASSERT_NO_THROW(r = TaskDue(now, t));
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.late);
    EXPECT_FALSE(r.skipped);
    base::Civil civ = base::ToCivil(r.slot);
    EXPECT_EQ(civ.day, c.d);
    // Skipped clock times land at the end of the gap; doubled ones at their first occurrence.
    EXPECT_EQ(civ.hour, c.mo < 6 ? 3 : 2);
    // Months before June are the spring cases, where 02:30 becomes 03:00 and not 03:30.
    EXPECT_EQ(civ.minute, c.mo < 6 ? 0 : 30);
    // Once handled, the same slot is not found again.
    t.lastRun = date::format("%F", date::year_month_day{date::year{c.y} / c.mo / c.d});
    // The date alone decides this, so a slot moved from 02:30 to 03:00 still counts as handled.
    EXPECT_FALSE(TaskDue(now, t).found);
  }
}

TEST(TaskDue, UtcTimeIsReadInUtc) {
  ZoneScope scope("Asia/Shanghai");
  Task t = Daily("09:00");
  // 09:01 in UTC is 17:01 in Shanghai. Reading it in the process's zone would give a slot eight
  // hours too early.
  base::Time now = At("UTC", 2026, 6, 11, 9, 1).UTC();
  TaskSlot r = TaskDue(now, t);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.slot, At("UTC", 2026, 6, 11, 9, 0));
  EXPECT_TRUE(r.slot.utc);
}

TEST(TaskDue, PosixZoneRuleFallsBackToTheCLibrary) {
  ZoneScope scope("CST-8");  // not a zone name: the C library reads it as UTC+8
  Task t = Daily("09:00");
  // The expected moments use a real zone name at the same offset, since locate_zone cannot look up
  // "CST-8".
  base::Time now = At("Asia/Shanghai", 2026, 6, 11, 9, 1);
  TaskSlot r = TaskDue(now, t);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.slot, At("Asia/Shanghai", 2026, 6, 11, 9, 0));
}

TEST(Task, ClockAndWeekdays) {
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"09:00", true}, {"23:59", true}, {"+9:05", true}, {"9:00", false}, {"09:60", false},
           {"24:00", false}, {" 9:00", false}, {"09-00", false}, {"", false}, {"09:000", false}})
    EXPECT_EQ(validClock(text), ok) << text;

  EXPECT_EQ(canonicalWeekday(" Monday "), "mon");
  EXPECT_EQ(canonicalWeekday("周天"), "sun");
  EXPECT_EQ(canonicalWeekday("THURS"), "thu");
  // Only whole names and listed aliases match; a mere prefix does not.
  EXPECT_EQ(canonicalWeekday("mo"), "");
  auto days = canonicalWeekdays({"Monday", "周三", "mon"});
  ASSERT_TRUE(days);
  EXPECT_THAT(*days, ::testing::ElementsAre("mon", "wed"));
}

TEST(Task, RepeatLabels) {
  Task t = Daily("09:00");
  EXPECT_EQ(RepeatLabel(t), "每天");
  t.repeat = "weekdays";
  EXPECT_EQ(RepeatLabel(t), "工作日");
  t.repeat = "weekly";
  // The days are out of order, one is an alias and one is unknown: the label sorts them,
  // translates the alias and drops the unknown one.
  t.weekdays = {"fri", "Monday", "bogus"};
  EXPECT_EQ(RepeatLabel(t), "每周一、周五");
  t.weekdays = {};
  EXPECT_EQ(RepeatLabel(t), "每周");
  t.repeat = " Monthly ";
  EXPECT_EQ(RepeatLabel(t), "Monthly");
  EXPECT_EQ(t.RepeatMode(), "");
}

TEST(Task, FormatCreated) {
  ZoneScope scope("America/New_York");
  // This evening is already January 6 in UTC, so formatting in the wrong offset would change the
  // date too. The 123 nanoseconds are dropped.
  base::Time t = At("America/New_York", 2026, 1, 5, 19, 4, 9, 123);
  EXPECT_EQ(FormatTaskCreated(t), "2026-01-05T19:04:09");
}

TEST(NormalizeTasks, Faults) {
  auto ok = Daily("09:00");
  struct Case {
    std::string name;
    std::function<void(std::vector<Task>&)> edit;
    std::string_view want;
  };
  // Each edit breaks one rule of a valid task, so the message can come only from that rule. The
  // last-run date is refused for a leading space, although id and title are trimmed, and February
  // 30 is refused despite its correct shape.
  std::vector<Case> cases = {
      {"empty id", [](auto& v) { v[0].id = " "; }, kTaskNoIDText},
      {"bad id", [](auto& v) { v[0].id = "a/b"; }, kTaskNoIDText},
      {"duplicate after trim", [&](auto& v) { v.push_back(v[0]); v[1].id = " task-1 "; }, kTaskDuplicateIDText},
      {"no title", [](auto& v) { v[0].title = "  "; }, kTaskNoTitleText},
      {"81 characters", [](auto& v) { v[0].title.clear(); for (int i = 0; i < 81; ++i) v[0].title += "字"; }, kTaskTitleText},
      {"line break", [](auto& v) { v[0].title = "a\nb"; }, kTaskTitleText},
      {"clock", [](auto& v) { v[0].at = "9:00"; }, kTaskClockText},
      {"last run", [](auto& v) { v[0].lastRun = " 2026-06-11"; }, kTaskLastRunText},
      {"last skipped", [](auto& v) { v[0].lastSkipped = "2026-02-30"; }, kTaskLastSkippedText},
      {"capital repeat", [](auto& v) { v[0].repeat = "Daily"; }, kTaskRepeatText},
      {"weekly without days", [](auto& v) { v[0].repeat = "weekly"; }, kTaskNoDayText},
      {"unknown day", [](auto& v) { v[0].repeat = "weekly"; v[0].weekdays = {"mon", "funday"}; }, kTaskWeekdayText},
      {"created", [](auto& v) { v[0].created = "2026-06-11 08:30:00"; }, kTaskCreatedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Task> v{ok};
    c.edit(v);
    auto r = NormalizeTasks(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(NormalizeTasks, Tidies) {
  Task a = Daily(" 09:00 ");
  a.id = " task-a ";
  a.title.clear();
  // Eighty of these characters take 240 bytes in UTF-8, and the blanks added next make 82
  // characters, so the title passes only if it is trimmed first and counted in characters.
  for (int i = 0; i < 80; ++i) a.title += "字";
  a.title = " " + a.title + "\t";
  a.repeat = " weekly ";
  a.weekdays = {"Monday", "周三", "mon"};
  a.created = " 2026-06-11T08:30:00 ";
  Task b = Daily("07:30");
  b.id = "task-b";
  b.repeat = "weekdays";
  // Days mean something only for weekly, so this list must come back empty.
  b.weekdays = {"sun"};
  b.enabled = false;

  auto r = NormalizeTasks({a, b});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  const Task& x = (*r)[0];
  EXPECT_EQ(x.id, "task-a");
  EXPECT_EQ(x.at, "09:00");
  EXPECT_EQ(x.repeat, "weekly");
  EXPECT_THAT(x.weekdays, ::testing::ElementsAre("mon", "wed"));
  EXPECT_EQ(x.created, "2026-06-11T08:30:00");
  EXPECT_EQ(RepeatLabel(x), "每周一、周三");
  EXPECT_TRUE((*r)[1].weekdays.empty());
  EXPECT_FALSE((*r)[1].enabled);

  // A bot without tasks is valid, not a fault.
  auto empty = NormalizeTasks({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Task, JSON) {
  Task t = Daily("09:00");
  EXPECT_EQ(base::MarshalUTF8(ToJSON(t)), R"({"id":"task-1","title":"写日报","at":"09:00","enabled":true})");
  t.repeat = "weekly";
  t.weekdays = {"mon", "fri"};
  t.lastRun = "2026-06-11";
  t.lastSkipped = "2026-06-10";
  t.created = "2026-06-01T08:00:00";
  std::string text = base::MarshalUTF8(ToJSON(t));
  EXPECT_EQ(text,
            R"({"id":"task-1","title":"写日报","at":"09:00","repeat":"weekly","weekdays":["mon","fri"],)"
            R"("enabled":true,"lastRun":"2026-06-11","lastSkipped":"2026-06-10","created":"2026-06-01T08:00:00"})");
  Task back;
  ASSERT_TRUE(base::DecodeText(text, back));
  // Task's defaulted equality compares every field, so a field added later but left out of the
  // JSON shows up here once the test sets it.
  EXPECT_EQ(back, t);

  Task lenient;
  // Reading is lenient about key case, a null list and unknown keys, but a list given as a plain
  // string is an error.
  ASSERT_TRUE(base::DecodeText(R"({"ID":"x","Enabled":true,"weekdays":null,"extra":1})", lenient));
  EXPECT_EQ(lenient.id, "x");
  EXPECT_TRUE(lenient.enabled);
  EXPECT_FALSE(base::DecodeText(R"({"weekdays":"mon"})", lenient));
}

}  // namespace
}  // namespace store
