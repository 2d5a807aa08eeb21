// Scheduled tasks from arbitrary bot.json text: the list check and the due-slot search never
// throw, a tidied list checks again unchanged, and a due slot is never later than the moment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/task.h"

namespace {

struct List {
  std::vector<store::Task> tasks;
};

base::Status FromJSON(const base::Json& j, List& l) { return base::ObjectReader(j).Get("tasks", l.tasks); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t offset;
  __builtin_memcpy(&offset, data, sizeof offset);
  std::string text(reinterpret_cast<const char*>(data) + 8, size - 8);
  List l;
  if (!base::DecodeText(text, l)) return 0;

  // A moment within a few years of 2026, read both in UTC and in the local zone.
  base::Time now = base::Time::FromUnixNanos(1780000000LL * 1000000000 + offset % (100000000LL * 1000000000), true);
  for (const auto& t : l.tasks) {
    for (const base::Time& at : {now, now.UTC()}) {
      store::TaskSlot r = store::TaskDue(at, t);
      if (r.found && r.slot > at) __builtin_trap();
      if (r.found && r.late && r.skipped) __builtin_trap();
    }
    (void)store::RepeatLabel(t);
  }
  auto tidy = store::NormalizeTasks(l.tasks);
  if (tidy) {
    auto again = store::NormalizeTasks(*tidy);
    if (!again || *again != *tidy) __builtin_trap();
  }
  return 0;
}
