#pragma once
// Measuring one run in a forked child, so that each measurement's peak memory is its own: the
// child sends back a plain report (trivially copyable, with a `seconds` field that is negative on
// failure) and the parent reads the child's peak resident size and the processor time it used
// (user and system, all its threads): on a machine busy with other work the processor time of a
// single-threaded run still compares fairly where its wall time does not.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <type_traits>

namespace bench {

template <class Report>
struct Measure {
  Report r;
  double peakMiB = 0;
  double cpuSeconds = 0;
  bool ok = false;
};

template <class Report>
Measure<Report> inChild(const std::function<Report()>& f) {
  static_assert(std::is_trivially_copyable_v<Report>);
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Report r = f();
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  close(fds[1]);
  Report r;
  bool got = read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {r, ru.ru_maxrss / 1024.0, cpu, got && r.seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The fastest of runs (and the least processor time of them), with the highest peak of them all.
template <class Report>
Measure<Report> best(const std::function<Report()>& f, int runs) {
  Measure<Report> m;
  for (int i = 0; i < runs; ++i) {
    Measure<Report> x = inChild(f);
    if (!x.ok) return x;
    if (!m.ok || x.r.seconds < m.r.seconds) m.r = x.r;
    m.cpuSeconds = m.ok ? std::min(m.cpuSeconds, x.cpuSeconds) : x.cpuSeconds;
    m.peakMiB = std::max(m.peakMiB, x.peakMiB);
    m.ok = true;
  }
  return m;
}

}  // namespace bench
