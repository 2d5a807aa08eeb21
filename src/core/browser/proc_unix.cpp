#include "browser/proc_unix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace browser {

size_t limited::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (buf_.size() < cap_) buf_.append(bytes.substr(0, cap_ - buf_.size()));
  return bytes.size();
}

std::string limited::Bytes() const {
  std::lock_guard lk(mu_);
  return buf_;
}

base::Result<std::shared_ptr<Process>> startGroup(const std::string& exe, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));

  std::vector<std::string> all;
  all.push_back(exe);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // Sockets and pipes of the program (other browsers' debugging connections among them) stay out
  // of the browser, which would otherwise keep them open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  auto p = std::make_shared<Process>();
  int rc = posix_spawn(&p->pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Fail(base::ErrnoError("start", exe, rc));
  }

  // The drain reads until every holder of the pipe (the browser and its helpers) has gone.
  std::thread([fd = fds[0], sink = p->errors] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        sink->Write(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(fd);
  }).detach();

  std::thread([pid = p->pid, ended = p->ended] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ended.Cancel();
  }).detach();
  return p;
}

void killTree(const Process* p) {
  if (!p || p->pid <= 0) return;
  kill(-p->pid, SIGKILL);
  // Once reaped the id may belong to someone else; the group kill above is still needed for
  // helpers that outlived the leader.
  if (!p->ended.Done()) kill(p->pid, SIGKILL);
}

bool pidAlive(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

void waitDone(const std::optional<base::Context>& ended, std::chrono::steady_clock::duration limit) {
  if (!ended) return;
  ended->WaitFor(limit);
}

}  // namespace browser
