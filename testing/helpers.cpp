#include "testing/helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "testing/processes.h"
#include "testing/support.h"

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Sections: the guard and the mark (the guard runs in a forked copy of a possibly multi-threaded process, so it
// uses system calls only: no allocation, no locks); starting helpers; Helper.

// ---- the guard

constexpr char kMarkName[] = "KOLVANE_TEST_OWNER";

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// "/proc/<pid>/environ" into out (at least 32 bytes).
void environPath(pid_t pid, char* out) {
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char* p = out;
  for (const char* s = "/proc/"; *s;) *p++ = *s++;
  while (n > 0) *p++ = digits[--n];
  for (const char* s = "/environ"; *s;) *p++ = *s++;
  *p = '\0';
}

// Whether the process's environment holds exactly the entry pattern[1..len-2]: pattern is the entry
// framed by NUL bytes, and the stream is read as if it began with a NUL.
bool carries(pid_t pid, const char* pattern, size_t len) {
  char path[32];
  environPath(pid, path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  size_t have = 1;
  buf[0] = '\0';
  bool found = false;
  for (;;) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (::memmem(buf, have, pattern, len)) {
      found = true;
      break;
    }
    // Keep the tail that may start a match across the boundary.
    size_t keep = have < len ? have : len - 1;
    ::memmove(buf, buf + have - keep, keep);
    have = keep;
  }
  ::close(fd);
  return found;
}

void nap(long ms) {
  struct timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Kills every process that carries the mark, again until a pass finds none (a process may fork
// while the pass runs). Zombies have no environment left to read, so they never match.
void sweep(const char* pattern, size_t len, pid_t owner) {
  const pid_t self = ::getpid();
  for (int pass = 0; pass < 50; ++pass) {
    int found = 0;
    int d = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    alignas(8) char buf[16384];
    for (;;) {
      long n = ::syscall(SYS_getdents64, d, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* e = reinterpret_cast<Dirent64*>(buf + at);
        at += e->reclen;
        pid_t pid = 0;
        bool digits = e->name[0] != '\0';
        for (const char* c = e->name; *c; ++c) {
          if (*c < '0' || *c > '9') {
            digits = false;
            break;
          }
          pid = pid * 10 + (*c - '0');
        }
        if (!digits || pid <= 1 || pid == self || pid == owner) continue;
        if (carries(pid, pattern, len)) {
          ::kill(pid, SIGKILL);
          ++found;
        }
      }
    }
    ::close(d);
    if (found == 0) return;
    nap(20);
  }
}

constexpr size_t kMaxGroups = 4096;

// Registered groups arrive as positive ids, ended ones as negative ids, 4 bytes each.
[[noreturn]] void guardMain(int in, pid_t owner, const char* pattern, size_t len) {
  ::setsid();  // out of the test's process group and terminal: a Ctrl-C meant for the test spares us
  ::prctl(PR_SET_NAME, "kolvane-guard");
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) ::sigaction(s, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(in, 0);
  int nul = ::open("/dev/null", O_RDWR);
  if (nul >= 0) {
    ::dup2(nul, 1);
    ::dup2(nul, 2);
  }
  // Pipes and sockets of the test must not be held open by us.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);

  pid_t groups[kMaxGroups];
  size_t count = 0;
  unsigned char carry[4];
  size_t carried = 0;
  for (;;) {
    struct pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (::getppid() != owner) break;  // the test process has gone, whatever still holds the pipe
    if (r <= 0) continue;
    unsigned char buf[512];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      carry[carried++] = buf[i];
      if (carried < 4) continue;
      carried = 0;
      int32_t v;
      ::memcpy(&v, carry, 4);
      if (v > 0 && count < kMaxGroups) {
        groups[count++] = v;
      } else if (v < 0) {
        for (size_t k = 0; k < count; ++k)
          if (groups[k] == -v) {
            groups[k] = groups[--count];
            break;
          }
      }
    }
  }
  for (size_t k = 0; k < count; ++k) ::kill(-groups[k], SIGKILL);
  sweep(pattern, len, owner);
  ::_exit(0);
}

std::mutex gGuardMu;
int gGuardFd = -1;
pid_t gGuardOwner = 0;
std::string gMarkEntry;

// Called with gGuardMu held, or during static initialisation.
void startGuard() {
  if (gGuardFd >= 0 && gGuardOwner == ::getpid()) return;
  // A socket rather than a pipe: a guard that was killed must not take us down with SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  std::string pattern = std::string(1, '\0') + gMarkEntry + std::string(1, '\0');
  char fixed[256];
  size_t len = pattern.size() < sizeof fixed ? pattern.size() : sizeof fixed;
  std::memcpy(fixed, pattern.data(), len);
  const pid_t owner = ::getpid();
  pid_t g = ::fork();
  if (g == 0) guardMain(sv[0], owner, fixed, len);
  ::close(sv[0]);
  if (g < 0) {
    ::close(sv[1]);
    return;
  }
  ::shutdown(sv[1], SHUT_RD);
  gGuardFd = sv[1];
  gGuardOwner = owner;
}

// A forked copy of the test (Helper::Fork) that starts helpers of its own needs a guard of its own.
void ensureGuard() {
  std::lock_guard lk(gGuardMu);
  startGuard();
}

// The mark and the guard are set up during static initialisation, while the process is still
// single-threaded: setenv cannot race a getenv, fork copies no other thread's locks, and whatever
// the test (or the code under test) starts from then on inherits the mark.
struct Setup {
  Setup() {
    std::random_device rd;
    std::ostringstream v;
    v << ::getpid() << '-' << std::hex << rd() << rd();
    ::setenv(kMarkName, v.str().c_str(), 1);
    gMarkEntry = std::string(kMarkName) + "=" + v.str();
    startGuard();
  }
};
const Setup gSetup;

void tellGuard(int32_t v) {
  std::lock_guard lk(gGuardMu);
  if (gGuardFd < 0 || gGuardOwner != ::getpid()) return;
  ::send(gGuardFd, &v, sizeof v, MSG_NOSIGNAL);
}

// ---- starting helpers

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  for (;;) {
    size_t end = dirs.find(':', at);
    std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (end == std::string::npos) return "";
    at = end + 1;
  }
}

// In the child, before it runs anything: its own group, the parent-death signal where it is safe,
// and the signal state of a fresh process.
void tieChild(pid_t parent, bool fromMainThread) {
  ::setpgid(0, 0);
  if (fromMainThread) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
  }
  struct sigaction def{};
  def.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    ::sigaction(s, &def, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool onMainThread() { return ::gettid() == ::getpid(); }

}  // namespace

const std::string& DescendantMark() { return gMarkEntry; }

std::string ChromiumWrapper() {
  return (SourceDir() / "testing/chromium-headless").string();
}

Helper::Helper(const HelperOptions& o) {
  ensureGuard();
  if (o.argv.empty()) {
    error_ = "no program to start";
    return;
  }
  const std::string exe = lookPath(o.argv[0]);
  if (exe.empty()) {
    error_ = o.argv[0] + ": no such program";
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (auto& x : o.env) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  std::vector<char*> argv, envp;
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // What the helper gets is first copied above every number it will use, so that moving the
  // copies into place cannot overwrite one another.
  int top = 3;
  for (auto& [ours, theirs] : o.fds) top = std::max(top, theirs + 1);
  std::vector<std::pair<int, int>> moves;
  auto closeCopies = [&] {
    for (auto& m : moves) ::close(m.first);
  };
  for (auto& [ours, theirs] : o.fds) {
    int c = ::fcntl(ours, F_DUPFD_CLOEXEC, top);
    if (c < 0) {
      error_ = "descriptor " + std::to_string(ours) + ": " + std::strerror(errno);
      closeCopies();
      return;
    }
    moves.emplace_back(c, theirs);
  }
  bool given[3] = {false, false, false};
  for (auto& m : moves)
    if (m.second < 3) given[m.second] = true;
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul >= 0 && nul < top) {
    int c = ::fcntl(nul, F_DUPFD_CLOEXEC, top);
    ::close(nul);
    nul = c;
  }
  int report[2] = {-1, -1};
  if (nul < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    closeCopies();
    if (nul >= 0) ::close(nul);
    return;
  }
  if (report[1] < top) {
    int c = ::fcntl(report[1], F_DUPFD_CLOEXEC, top);
    ::close(report[1]);
    report[1] = c;
  }
  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
  const pid_t parent = ::getpid();
  const bool mainThread = onMainThread();

  pid_t pid = ::fork();
  if (pid == 0) {
    tieChild(parent, mainThread);
    for (auto& m : moves) ::dup2(m.first, m.second);
    for (int i = 0; i < 3; ++i)
      if (!given[i]) ::dup2(nul, i);
    for (int fd = 3; fd < top; ++fd) {
      bool target = false;
      for (auto& m : moves) target = target || m.second == fd;
      if (!target) ::close(fd);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(top), ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    int err = 0;
    if (dir && ::chdir(dir) != 0) {
      err = errno;
    } else {
      ::execve(exe.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t w = ::write(report[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  // Also from this side, so that the group exists before anyone signals it (the child may not
  // have run yet; once it has run its program this fails harmlessly).
  if (pid > 0) ::setpgid(pid, pid);
  closeCopies();
  ::close(nul);
  ::close(report[1]);
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    return;
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    error_ = o.argv[0] + ": " + std::strerror(err);
    return;
  }
  pid_ = pid;
  tellGuard(pid);
}

Helper Helper::Fork(const std::function<void()>& fn) {
  ensureGuard();
  Helper h;
  const pid_t parent = ::getpid();
  const bool mainThread = onMainThread();
  pid_t pid = ::fork();
  if (pid == 0) {
    tieChild(parent, mainThread);
    fn();
    ::_exit(0);
  }
  if (pid < 0) {
    h.error_ = std::string("fork: ") + std::strerror(errno);
    return h;
  }
  ::setpgid(pid, pid);
  h.pid_ = pid;
  tellGuard(pid);
  return h;
}

Helper::Helper(Helper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)), error_(std::move(other.error_)) {}

Helper& Helper::operator=(Helper&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    error_ = std::move(other.error_);
  }
  return *this;
}

// The leader has ended but is not reaped yet, so its id still names the group: what is left of the
// group is ended before the id is given back.
void Helper::finish() {
  ::kill(-pid_, SIGKILL);
  tellGuard(-pid_);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  // The rest of the group got the same signal but, on a busy machine, may take a moment to go;
  // a stopped helper has let go of its ports and files.
  for (int i = 0; i < 400 && !LiveProcessesInGroup(pid_).empty(); ++i) std::this_thread::sleep_for(5ms);
}

bool Helper::Running() {
  if (pid_ <= 0 || status_) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  if (info.si_pid != pid_) return true;
  finish();
  return false;
}

std::optional<int> Helper::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

pid_t Helper::Release() {
  return std::exchange(pid_, -1);
}

std::optional<int> Helper::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::nullopt;
  if (Running()) {
    ::kill(-pid_, sig);
    if (sig != SIGKILL) Wait(grace);
    if (!status_) finish();
  }
  return status_;
}

std::optional<int> RunHelper(const HelperOptions& options, std::chrono::milliseconds limit, std::string* error) {
  Helper h(options);
  if (!h.ok()) {
    if (error) *error = h.error();
    return std::nullopt;
  }
  auto st = h.Wait(limit);
  if (!st && error) *error = options.argv[0] + ": still running after the time limit";
  return st;
}

bool HaveProgram(const std::string& name) {
  auto st = RunHelper({{"sh", "-c", "command -v " + name}}, std::chrono::seconds(5));
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

std::string OutputWhile(std::vector<std::string> argv, const std::function<void()>& between,
                        std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  HelperOptions o;
  o.argv = std::move(argv);
  o.fds = {{fds[1], 1}};
  Helper helper(o);
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[4096];
  auto drain = [&] {
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  while (helper.Running() && std::chrono::steady_clock::now() < end) {
    between();
    drain();
  }
  drain();
  close(fds[0]);
  return out;
}

unsigned long long ProcessStartTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields from the state (3rd) on; the start time is the 22nd.
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long start = 0;
  rest >> start;
  return start;
}

bool ProcessLives(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace testing_support
