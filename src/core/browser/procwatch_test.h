#pragma once
// Test helper: whether any live process of a process group remains. Zombies do not count: the
// helpers of a killed browser are reparented and reaped by whoever is process 1, sometimes late.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace browser {

inline bool groupAlive(int pgid) {
  DIR* d = opendir("/proc");
  if (!d) return kill(-pgid, 0) == 0;
  bool alive = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) continue;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    std::string stat(buf);
    size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  closedir(d);
  return alive;
}

// Waits until no live process of the group is left.
inline bool groupGone(int pgid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!groupAlive(pgid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace browser
