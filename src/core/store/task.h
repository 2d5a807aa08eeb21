#pragma once
// Scheduled tasks of a bot: the record stored in bot.json, the check that tidies a task list
// before it is saved, the labels of repeat rules, and which slot of a task is due at a moment.
//
// Times of day are local. A time carries its zone as base::Time does: a UTC time is read in UTC,
// any other in the process's local zone (the TZ environment variable, else /etc/localtime).
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace store {

struct Task {
  std::string id;
  std::string title;
  std::string at;        // "HH:MM", local time
  std::string repeat;    // "daily", "weekdays", "weekly"; empty means daily
  std::vector<std::string> weekdays;  // for weekly: canonical day names in canonical order
  bool enabled = false;
  std::string lastRun;      // YYYY-MM-DD (local) of the last slot handled, fired or skipped
  std::string lastSkipped;  // YYYY-MM-DD of the last slot that was missed
  std::string created;      // local YYYY-MM-DDTHH:MM:SS

  // "daily" (also for an empty repeat), "weekdays", "weekly", or "" for anything else.
  std::string RepeatMode() const;

  friend bool operator==(const Task&, const Task&) = default;
};

// The JSON record: fields in order; repeat, weekdays, lastRun, lastSkipped and created are left
// out when empty, enabled is always written.
base::Json ToJSON(const Task& t);
base::Status FromJSON(const base::Json& j, Task& t);

inline constexpr std::string_view kTaskNoIDText = "任务还没有编号。";
inline constexpr std::string_view kTaskDuplicateIDText = "任务编号重复。";
inline constexpr std::string_view kTaskNoTitleText = "任务要有标题。";
inline constexpr std::string_view kTaskTitleText = "任务标题最多 80 个字符，不能换行。";
inline constexpr std::string_view kTaskClockText = "执行时间写成 09:00 这样。";
inline constexpr std::string_view kTaskLastRunText = "任务的上次执行日期无法读取。";
inline constexpr std::string_view kTaskLastSkippedText = "任务的跳过日期无法读取。";
inline constexpr std::string_view kTaskCreatedText = "任务的创建时间无法读取。";
inline constexpr std::string_view kTaskRepeatText = "重复方式是 daily、weekdays 或 weekly。";
inline constexpr std::string_view kTaskNoDayText = "每周要选择至少一天。";
inline constexpr std::string_view kTaskWeekdayText = "周几用 mon、tue、wed、thu、fri、sat、sun。";

inline constexpr size_t kTaskTitleMax = 80;         // Unicode characters
inline constexpr int64_t kTaskSkipAfterSeconds = 86400;  // a slot older than this is skipped

// "每天", "工作日", "每周一、周五" (or "每周" with no day), else the repeat text trimmed.
std::string RepeatLabel(const Task& t);

// t in its own offset as YYYY-MM-DDTHH:MM:SS.
std::string FormatTaskCreated(const base::Time& t);

// Checks and tidies a bot's whole task list; the first fault as a message.
base::Result<std::vector<Task>> NormalizeTasks(const std::vector<Task>& tasks);

struct TaskSlot {
  base::Time slot;  // the due slot, in the zone of the moment asked about
  bool late = false;     // caught up after its minute
  bool skipped = false;  // more than a day old: to be marked, not run
  bool found = false;
};

// The slot of t that is due at now, if any.
TaskSlot TaskDue(const base::Time& now, const Task& t);

// Internal steps, exposed for tests.
bool validClock(std::string_view text);
// The canonical day name for a name or alias ("Monday", "周一", "mon"); empty when unknown.
std::string canonicalWeekday(std::string_view text);
base::Result<std::vector<std::string>> canonicalWeekdays(const std::vector<std::string>& days);

}  // namespace store
