#include "mcp/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mcp {
namespace {

bool executable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

struct Proc;
void untrack(const Proc* p);

// Everything of one running command that outlives the transport object: the reader threads
// and the background closer hold it too.
struct Proc {
  pid_t pid = -1;
  std::mutex reapMu;  // the child is waited for and signalled under it: never a pid reused
  bool reaped = false;
  std::mutex writeMu;  // one message at a time on the child's input
  int in = -1;               // under writeMu; non-blocking
  int out = -1, err = -1;
  int wake = -1;             // eventfd: a writer waiting for room looks again (cancel, close)
  std::atomic<bool> closing{false};
  std::atomic<bool> stopping{false};  // the readers leave
  std::mutex cbMu;                    // held while calling back; Close takes it to end callbacks
  bool detached = false;              // under cbMu: nothing is called back any more
  std::mutex errMu;
  std::string errTail;
  std::thread reader, errReader;
  Transport::ClosedHandler onClosed;

  // The wake descriptor lives as long as anything that might still signal it.
  ~Proc() {
    if (wake >= 0) ::close(wake);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void DrainWake() {
    uint64_t n;
    (void)!::read(wake, &n, sizeof n);
  }

  bool WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lk(reapMu);
        if (reaped) return true;
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
          reaped = true;
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Signals the child's process group while the child has not been waited for.
  void SignalGroup(int sig) {
    std::lock_guard lk(reapMu);
    if (!reaped && pid > 0) ::kill(-pid, sig);
  }

  // The part of closing that may take a while, run on a thread of its own: the child gets its
  // grace to leave, then TERM, then KILL; the readers end; the descriptors close.
  void Finish() {
    if (pid > 0) {
      if (!WaitExit(kCloseGrace)) {
        SignalGroup(SIGTERM);
        if (!WaitExit(kCloseGrace)) {
          SignalGroup(SIGKILL);
          WaitExit(std::chrono::seconds(5));
        }
      }
      // Whatever the server itself started in its group goes too.
      ::kill(-pid, SIGKILL);
    }
    stopping = true;
    if (reader.joinable()) reader.join();
    if (errReader.joinable()) errReader.join();
    for (int* fd : {&out, &err})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    untrack(this);
  }

  std::string StderrTail() {
    std::lock_guard lk(errMu);
    return errTail;
  }

  // Reads with a poll timeout so closing can stop us even if a grandchild holds the pipe open.
  ssize_t ReadSome(int fd, char* buf, size_t n) {
    for (;;) {
      if (stopping) return 0;
      struct pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return -1;
      if (r <= 0) continue;
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  void ReadLoop(const Transport::MessageHandler& onMessage) {
    std::string buf;
    char chunk[65536];
    std::string why = "MCP: the command closed its output";
    for (;;) {
      ssize_t n = ReadSome(out, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        auto m = base::ParseJSON(line);
        if (!m) continue;  // a line that is not JSON (a stray log) is skipped
        std::lock_guard lk(cbMu);
        if (!detached) onMessage(std::move(*m));
      }
      buf.erase(0, start);
      if (buf.size() > kMaxMessage) {
        why = "MCP: a message from the command is too long";
        break;
      }
    }
    std::string tail = StderrTail();
    if (!tail.empty() && !stopping) why += "：" + tail;
    std::lock_guard lk(cbMu);
    if (!detached && onClosed) onClosed(base::Error(why, base::ErrorKind::Io));
  }

  void DrainStderr() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ReadSome(err, chunk, sizeof chunk);
      if (n <= 0) return;
      std::lock_guard lk(errMu);
      errTail.append(chunk, static_cast<size_t>(n));
      if (errTail.size() > kStderrKeep) errTail.erase(0, errTail.size() - kStderrKeep);
    }
  }
};

// Every command started and not yet finished with. A close finishes in the background, and a
// program on its way out would cut that short and leave the child running: EndCommands waits for
// them and ends what is left.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Proc>> procs;
};

Running& running() {
  static Running* r = new Running;  // never destroyed: closers may still finish during exit
  return *r;
}

void track(std::shared_ptr<Proc> p) {
  Running& r = running();
  std::lock_guard lk(r.mu);
  r.procs.push_back(std::move(p));
}

void untrack(const Proc* p) {
  Running& r = running();
  {
    std::lock_guard lk(r.mu);
    std::erase_if(r.procs, [p](const std::shared_ptr<Proc>& q) { return q.get() == p; });
  }
  r.cv.notify_all();
}

// write(2) that reports a reader gone as EPIPE to this call instead of raising SIGPIPE, which
// would end the whole program (MSG_NOSIGNAL is for sockets, not pipes). SIGPIPE is blocked in
// this thread for the write; a SIGPIPE the write raised is taken off before the old mask returns.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t w = ::write(fd, p, n);
  int e = errno;
  if (w < 0 && e == EPIPE && !wasPending) {
    struct timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

class CommandTransport final : public Transport {
 public:
  explicit CommandTransport(CommandSpec spec) : spec_(std::move(spec)), p_(std::make_shared<Proc>()) {}
  ~CommandTransport() override { Close(); }

  base::Status Start(const base::Context&, MessageHandler onMessage, ClosedHandler onClosed) override {
    auto path = LookPath(spec_.command);
    if (!path) return base::Fail(path.error());
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      closeAll({in[0], in[1]});
      return base::Fail(base::ErrnoError("pipe", "", errno));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      closeAll({in[0], in[1], out[0], out[1]});
      return base::Fail(base::ErrnoError("pipe", "", errno));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      closeAll({in[0], in[1], out[0], out[1], err[0], err[1]});
      return base::Fail(base::ErrnoError("eventfd", "", errno));
    }
    // Our end only: the child's end of the pipe is a description of its own and stays blocking.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!spec_.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec_.dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path->c_str()));
    for (auto& a : spec_.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : spec_.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    closeAll({in[0], out[1], err[1]});
    if (rc != 0) {
      closeAll({in[1], out[0], err[0], wake});
      return base::Fail(base::ErrnoError("fork/exec", *path, rc));
    }
    Proc& p = *p_;
    p.pid = pid;
    p.in = in[1];
    p.out = out[0];
    p.err = err[0];
    p.wake = wake;
    p.onClosed = std::move(onClosed);
    auto shared = p_;
    p.reader = std::thread([shared, onMessage = std::move(onMessage)] { shared->ReadLoop(onMessage); });
    p.errReader = std::thread([shared] { shared->DrainStderr(); });
    track(shared);
    started_ = true;
    return base::Ok();
  }

  // A write waits for room in the pipe, not for the server: a cancelled context or closing wakes
  // it at once. A message cut off that way leaves the stream unusable, so the input is closed.
  base::Status Send(const base::Context& ctx, const base::Json& message) override {
    std::string line = base::MarshalUTF8(message) + "\n";
    auto p = p_;
    auto closedError = [] { return base::Fail("MCP: the command's connection is closed", base::ErrorKind::Io); };
    if (p->closing) return closedError();
    uint64_t cb = p->wake >= 0 ? ctx.OnCancel([p] { p->Wake(); }) : 0;
    struct Unhook {
      const base::Context& ctx;
      uint64_t id;
      ~Unhook() {
        if (id) ctx.RemoveCallback(id);
      }
    } unhook{ctx, cb};
    // Another message being written: waited for only while our context and the connection last.
    std::unique_lock lk(p->writeMu, std::defer_lock);
    while (!lk.try_lock()) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      if (p->closing) return closedError();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (p->in < 0) return closedError();
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = writeNoSigpipe(p->in, data, left);
      if (w > 0) {
        data += w;
        left -= static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("write", "|0", errno));
      struct pollfd fds[2] = {{p->in, POLLOUT, 0}, {p->wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll", "|0", errno));
      if (!(fds[1].revents & POLLIN)) continue;
      auto stop = ctx.Err();
      if (!stop && !p->closing) {
        p->DrainWake();  // another call's cancellation: not ours
        continue;
      }
      if (left < line.size()) {
        ::close(p->in);
        p->in = -1;
      }
      if (stop) return base::Fail(*stop);
      return closedError();
    }
    return base::Ok();
  }

  // Returns at once: the input closes here, and the child's grace period, TERM, KILL and the end
  // of the readers follow on a thread of their own. Nothing is called back after Close returns.
  void Close() override {
    std::call_once(closeOnce_, [this] {
      auto p = p_;
      p->closing = true;
      if (!started_) return;
      p->Wake();
      {
        std::lock_guard lk(p->cbMu);
        p->detached = true;
      }
      {
        std::lock_guard lk(p->writeMu);
        if (p->in >= 0) ::close(p->in);
        p->in = -1;
      }
      std::thread([p] { p->Finish(); }).detach();
    });
  }

 private:
  static void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  CommandSpec spec_;
  std::shared_ptr<Proc> p_;
  bool started_ = false;
  std::once_flag closeOnce_;
};

}  // namespace

void EndCommands(std::chrono::milliseconds grace) {
  Running& r = running();
  std::vector<std::shared_ptr<Proc>> left;
  {
    std::unique_lock lk(r.mu);
    r.cv.wait_for(lk, grace, [&] { return r.procs.empty(); });
    left = r.procs;
  }
  for (const auto& p : left) p->SignalGroup(SIGKILL);
  for (const auto& p : left) p->WaitExit(std::chrono::seconds(2));
}

base::Result<std::string> LookPath(const std::string& command) {
  auto notFound = [&] {
    return base::Fail("exec: \"" + command + "\": executable file not found in $PATH", base::ErrorKind::NotFound);
  };
  if (command.empty()) return notFound();
  if (command.find('/') != std::string::npos) {
    if (executable(command)) return command;
    return base::Fail(base::ErrnoError("exec", command, errno == 0 ? ENOENT : errno));
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + command;
    if (executable(cand)) return cand;
    start = end + 1;
  }
  return notFound();
}

std::unique_ptr<Transport> NewCommandTransport(CommandSpec spec) {
  return std::make_unique<CommandTransport>(std::move(spec));
}

}  // namespace mcp
