#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/beneath.h"

extern char** environ;

namespace base {
namespace {

// Starts argv in a new session and process group. outFd and errFd become standard output and error (-1:
// /dev/null); standard input is /dev/null. Every signal starts with its default action and none
// is blocked, whatever this process set for itself.
Result<pid_t> spawnInGroup(const std::vector<std::string>& argv, const std::filesystem::path& dir, int outFd,
                           int errFd, const std::vector<std::string>* env = nullptr) {
  if (argv.empty() || argv[0].empty()) return Fail(ErrnoError("start", "", EINVAL));
  // A NUL would silently cut an argument short.
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return Fail(ErrnoError("start", argv[0], EINVAL));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A session of its own is also a process group of its own (its id is the child's), and leaves
  // the child without a controlling terminal: a program asking there for a password fails at once
  // instead of stopping until it is killed.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    envp.reserve(env->size() + 1);
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), env ? envp.data() : environ);
  if (rc != 0) return Fail(ErrnoError("start", argv[0], rc));
  return pid;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

}  // namespace

RunOutcome RunProcess(const Context& ctx, const RunSpec& spec) {
  RunOutcome out;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    out.startError = ErrnoError("pipe", "", errno);
    return out;
  }
  Fd readEnd(p[0]), writeEnd(p[1]);
  // One pipe for both streams keeps their lines in the order the program wrote them.
  auto pid = spawnInGroup(spec.argv, spec.dir, writeEnd.Get(), writeEnd.Get(), spec.env ? &*spec.env : nullptr);
  writeEnd.Reset();
  if (!pid) {
    out.startError = pid.error();
    return out;
  }
  out.started = true;
  ::fcntl(readEnd.Get(), F_SETFL, ::fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);

  Fd pidfd(pidfdOpen(*pid));
  // The context's end wakes the poll below through an eventfd; the callback may run on another
  // thread after we return, so it keeps the descriptor alive itself.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  uint64_t cb = 0;
  if (wake->Valid())
    cb = ctx.OnCancel([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake->Get(), &one, sizeof one);
    });

  bool reaped = false, killed = false;
  int status = 0;
  Clock::time_point reapedAt{};
  char buf[65536];
  auto drain = [&] {
    for (int k = 0; k < 64 && readEnd.Valid(); ++k) {
      ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
      if (n > 0) {
        if (spec.output) spec.output(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      readEnd.Reset();  // end of output, or a read error that will not go away
    }
  };

  for (;;) {
    if (!reaped) {
      pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid || (r < 0 && errno == ECHILD)) {
        if (r < 0) status = -1;
        reaped = true;
        reapedAt = Clock::now();
      }
    }
    if (!reaped && !killed && ctx.Done()) {
      // The program's group is ours alone (it is unreaped, so its id cannot have been reused).
      ::kill(-*pid, SIGKILL);
      killed = true;
      out.stopped = true;
    }
    if (reaped && !readEnd.Valid()) break;

    int timeout = -1;
    if (reaped) {
      auto left = reapedAt + kOutputGrace - Clock::now();
      if (left <= Clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (!pidfd.Valid() || !wake->Valid()) {
      timeout = 20;  // no descriptor tells us of the exit or the context: look again soon
    } else if (auto dl = ctx.Deadline(); dl && !killed) {
      auto left = *dl - Clock::now();
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    struct pollfd fds[3];
    nfds_t n = 0;
    if (readEnd.Valid()) fds[n++] = {readEnd.Get(), POLLIN, 0};
    if (!reaped && pidfd.Valid()) fds[n++] = {pidfd.Get(), POLLIN, 0};
    if (!killed && wake->Valid()) fds[n++] = {wake->Get(), POLLIN, 0};
    int rc = ::poll(fds, n, timeout);
    if (rc < 0 && errno != EINTR) {
      // Polling cannot fail on valid descriptors; avoid spinning if it somehow does.
      ::usleep(10000);
    }
    if (readEnd.Valid()) drain();
  }
  if (cb) ctx.RemoveCallback(cb);

  if (status >= 0 && WIFEXITED(status)) {
    out.exited = true;
    out.exitCode = WEXITSTATUS(status);
  } else {
    out.exitCode = -1;
  }
  return out;
}

Result<pid_t> StartInGroup(const std::vector<std::string>& argv, const std::filesystem::path& dir, int errFd) {
  return spawnInGroup(argv, dir, -1, errFd);
}

Result<int> WaitProcess(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail(ErrnoError("wait", std::to_string(pid), errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

Status KillProcessGroup(pid_t pgid, int sig) {
  // 0 and 1 would reach our own group or every process we may signal.
  if (pgid <= 1) return Fail(ErrnoError("kill", std::to_string(pgid), EINVAL));
  if (::kill(-pgid, sig) != 0) return Fail(ErrnoError("kill", std::to_string(pgid), errno));
  return Ok();
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool ProcessGroupAlive(pid_t pgid) { return pgid > 1 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

}  // namespace base
