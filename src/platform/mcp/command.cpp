#include "mcp/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mcp {
namespace {

bool executable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

class CommandTransport final : public Transport {
 public:
  explicit CommandTransport(CommandSpec spec) : spec_(std::move(spec)) {}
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
      closeAll({in[1], out[0], err[0]});
      return base::Fail(base::ErrnoError("fork/exec", *path, rc));
    }
    pid_ = pid;
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    onClosed_ = std::move(onClosed);
    reader_ = std::thread([this, onMessage = std::move(onMessage)] { readLoop(onMessage); });
    errReader_ = std::thread([this] { drainStderr(); });
    return base::Ok();
  }

  base::Status Send(const base::Context&, const base::Json& message) override {
    std::string line = base::MarshalUTF8(message) + "\n";
    std::lock_guard lk(writeMu_);
    if (stdin_ < 0) return base::Fail("MCP: the command's connection is closed", base::ErrorKind::Io);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(stdin_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("write", "|0", errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    return base::Ok();
  }

  void Close() override {
    std::call_once(closeOnce_, [this] {
      {
        std::lock_guard lk(writeMu_);
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
      }
      if (pid_ > 0) {
        // Input closed: a well-behaved server leaves by itself; then TERM, then KILL the group.
        if (!waitExit(kCloseGrace)) {
          ::kill(-pid_, SIGTERM);
          if (!waitExit(kCloseGrace)) {
            ::kill(-pid_, SIGKILL);
            waitExit(std::chrono::seconds(5));
          }
        }
        // Whatever the server itself started in its group goes too.
        ::kill(-pid_, SIGKILL);
      }
      stopping_ = true;
      if (reader_.joinable()) reader_.join();
      if (errReader_.joinable()) errReader_.join();
      if (stdout_ >= 0) ::close(stdout_);
      if (stderr_ >= 0) ::close(stderr_);
      stdout_ = stderr_ = -1;
    });
  }

  std::string StderrTail() {
    std::lock_guard lk(errMu_);
    return errTail_;
  }

 private:
  static void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  bool waitExit(std::chrono::milliseconds limit) {
    if (reaped_) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Reads with a poll timeout so Close can stop us even if a grandchild holds the pipe open.
  ssize_t readSome(int fd, char* buf, size_t n) {
    for (;;) {
      if (stopping_) return 0;
      struct pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return -1;
      if (r <= 0) continue;
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  void readLoop(const MessageHandler& onMessage) {
    std::string buf;
    char chunk[65536];
    std::string why = "MCP: the command closed its output";
    for (;;) {
      ssize_t n = readSome(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        auto m = base::ParseJSON(line);
        if (m) onMessage(std::move(*m));  // a line that is not JSON (a stray log) is skipped
      }
      buf.erase(0, start);
      if (buf.size() > kMaxMessage) {
        why = "MCP: a message from the command is too long";
        break;
      }
    }
    std::string tail = StderrTail();
    if (!tail.empty() && !stopping_) why += "：" + tail;
    if (onClosed_) onClosed_(base::Error(why, base::ErrorKind::Io));
  }

  void drainStderr() {
    char chunk[4096];
    for (;;) {
      ssize_t n = readSome(stderr_, chunk, sizeof chunk);
      if (n <= 0) return;
      std::lock_guard lk(errMu_);
      errTail_.append(chunk, static_cast<size_t>(n));
      if (errTail_.size() > kStderrKeep) errTail_.erase(0, errTail_.size() - kStderrKeep);
    }
  }

  CommandSpec spec_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::mutex writeMu_, errMu_;
  std::string errTail_;
  std::atomic<bool> stopping_{false};
  std::thread reader_, errReader_;
  ClosedHandler onClosed_;
  std::once_flag closeOnce_;
};

}  // namespace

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
