/*
 * Sends log text to a replaceable sink or, without one, to standard error with a local time stamp.
 * One mutex guards the sink and the writing.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

namespace base {
namespace {
// Built on first use, so logging also works while other static objects are being constructed.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void SetLogSink(LogSink s) {
  std::lock_guard lk(mu());
  sink() = std::move(s);
}

void Log(std::string_view text) {
  std::lock_guard lk(mu());
  if (sink()) {
    // Runs with the mutex held: a sink must not call Log or SetLogSink itself.
    sink()(text);
    return;
  }
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so lines of different threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void LogCause(std::string_view what, std::string_view cause) {
  std::string s(what);
  s += "：";
  s += cause;
  Log(s);
}

}  // namespace base
