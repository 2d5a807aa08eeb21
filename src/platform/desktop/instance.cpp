/*
 * Decides by a file lock which process is the running one and passes the arguments of later starts
 * to it over the socket. Claim tries the lock without blocking; while it is taken, it attempts a
 * hand-over every 50 ms until one is acknowledged or the time is up. The lock's owner replaces the
 * socket, and Listen then serves one connection at a time on its own thread: check the user, read
 * to the end, decode, call the handler, acknowledge. The destructor stops that thread through a
 * pipe, and removes the socket before it lets go of the lock.
 */
#include "desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "desktop/paths.h"

namespace desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The first field of each message. DecodeHandOver wants it exactly, so a message in another format
// is refused rather than misread.
constexpr std::string_view kMagic = "kolvane-handover-1";
constexpr std::string_view kAck = "ok\n";

// sun_path is a fixed array, 108 bytes on Linux, and the closing NUL has to fit as well: a path of
// 107 bytes passes, one of 108 fails.
base::Result<sockaddr_un> Address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) {
    return base::Fail("套接字路径太长：" + s, base::ErrorKind::Invalid);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The kernel supplies the peer's user id, the peer does not state it itself. If it cannot be read,
// the peer counts as another user.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Waits until fd is ready for `events` or the deadline passes.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each round, so signals that interrupt poll cannot stretch the wait. Less
    // than a whole millisecond left rounds down to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, int(left));
    // Also true when the peer hung up or the socket failed; the send or recv that follows finds
    // out which.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!WaitFd(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; otherwise SIGPIPE would by
    // default end the program. send may take just part of the bytes, and the loop goes on with the
    // rest.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the peer closes its side, up to `limit` bytes; nullopt on time-out or overflow.
std::optional<std::string> ReadAll(int fd, size_t limit, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!WaitFd(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Tested before appending, so out stays within limit; exactly limit bytes are still accepted.
    if (out.size() + size_t(n) > limit) return std::nullopt;
    out.append(buf, size_t(n));
  }
}

// Connects to the running program and hands over; false when nobody answered on the socket.
base::Result<bool> TryHandOver(const fs::path& path, const HandOver& mine, Clock::time_point deadline) {
  auto addr = Address(path);
  if (!addr) return tl::unexpected(addr.error());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", "", errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Not an error: the holder may not have bound its socket yet or may just have removed it, so
  // Claim tries again.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
  // The folder is ours, but a socket that answers must also run as us.
  if (!SameUser(fd)) return base::Fail("另一个用户的程序占着 " + path.string() + "。", base::ErrorKind::Invalid);
  if (!WriteAll(fd, EncodeHandOver(mine), deadline)) return false;
  // The listener reads until the end of the stream. Without closing the sending side it would wait
  // for more until its time limit, and no acknowledgement would come.
  shutdown(fd, SHUT_WR);
  auto ack = ReadAll(fd, 64, deadline);
  return ack && *ack == kAck;
}

}  // namespace

// Each field ends with a NUL, the last one included. Arguments {"a", ""} with folder "/w" give the
// magic word, then "/w", "a" and an empty field, each closed by its NUL, so empty arguments
// survive.
std::string EncodeHandOver(const HandOver& h) {
  std::string out(kMagic);
  out.push_back('\0');
  out += h.workingDir;
  out.push_back('\0');
  for (const auto& a : h.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

base::Result<HandOver> DecodeHandOver(std::string_view bytes) {
  std::vector<std::string_view> parts;
  while (!bytes.empty()) {
    const size_t z = bytes.find('\0');
    // Bytes after the last NUL mean that the message was cut off.
    if (z == std::string_view::npos) return base::Fail("交接的内容不完整。", base::ErrorKind::Invalid);
    parts.push_back(bytes.substr(0, z));
    bytes.remove_prefix(z + 1);
  }
  // The word and the folder are required; a start without arguments has just these two fields.
  // Empty input has none and fails here.
  if (parts.size() < 2 || parts[0] != kMagic) return base::Fail("交接的内容认不出来。", base::ErrorKind::Invalid);
  HandOver h;
  h.workingDir = std::string(parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) h.args.emplace_back(parts[i]);
  return h;
}

base::Result<Claimed> Instance::Claim(const fs::path& dir, const HandOver& mine, std::chrono::milliseconds wait) {
  if (auto ok = PrivateFolder(dir); !ok) return tl::unexpected(ok.error());
  const fs::path lockPath = dir / "instance.lock";
  const fs::path sockPath = dir / "instance.sock";
  auto addr = Address(sockPath);
  if (!addr) return tl::unexpected(addr.error());

  // O_CLOEXEC matters for the lock: flock belongs to the open file, so a child program that
  // inherited it would keep the lock after this process ended. O_NOFOLLOW refuses a symbolic link
  // in the lock file's place.
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return base::Fail(base::ErrnoError("打不开", lockPath.string(), errno));
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // close may overwrite errno.
      const int err = errno;
      close(lockFd);
      return base::Fail(base::ErrnoError("锁不上", lockPath.string(), err));
    }
    auto handed = TryHandOver(sockPath, mine, deadline);
    // An error here, such as a socket held by another user, ends the claim at once; a plain false
    // leads to another round.
    if (!handed) {
      close(lockFd);
      return tl::unexpected(handed.error());
    }
    if (*handed) {
      close(lockFd);
      return Claimed{nullptr, true};
    }
    // The holder is starting (not listening yet) or ending (about to free the lock).
    if (Clock::now() >= deadline) {
      close(lockFd);
      return base::Fail("Kolvane 已在运行，但没有回应。", base::ErrorKind::Deadline);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // From here on the object owns the descriptors, so the early returns below release the lock
  // through its destructor.
  std::unique_ptr<Instance> inst(new Instance());
  inst->lockFd_ = lockFd;
  inst->socket_ = sockPath;
  // Holding the lock: any socket there was left by a process that is gone.
  if (unlink(sockPath.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError("删不掉", sockPath.string(), errno));
  }
  // Non-blocking, because a connection can vanish between poll and accept4. A blocking accept
  // would then hold the thread, and the destructor waiting for it.
  inst->listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (inst->listenFd_ < 0) return base::Fail(base::ErrnoError("socket", "", errno));
  if (bind(inst->listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      listen(inst->listenFd_, 16) != 0) {
    return base::Fail(base::ErrnoError("监听不了", sockPath.string(), errno));
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  inst->wakeRead_ = pipeFds[0];
  inst->wakeWrite_ = pipeFds[1];
  return Claimed{std::move(inst), false};
}

// A second call does nothing and the first handler stays. The handler is stored before the thread
// starts, so the thread reads it without a lock.
void Instance::Listen(HandOverFn onHandOver) {
  if (thread_.joinable()) return;
  handler_ = std::move(onHandOver);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the connections, so a stop is not held up by starts still in the queue.
      if (p[1].revents != 0) return;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      if (!SameUser(fd)) {
        base::Log("有别的用户的程序想连进来，已拒绝。");
        close(fd);
        continue;
      }
      // A peer that connects and stays silent holds up those behind it for no longer than this.
      const auto deadline = Clock::now() + kHandOverReadLimit;
      auto bytes = ReadAll(fd, kMaxHandOver, deadline);
      auto h = bytes ? DecodeHandOver(*bytes) : base::Result<HandOver>(base::Fail("交接没有读完。"));
      // A message that cannot be read gets no acknowledgement; its sender sees the connection
      // close and does not count as handed over.
      if (h) {
        if (handler_) handler_(*h);
        // Sent after the handler has returned, so a start that reads it knows its arguments were
        // delivered.
        WriteAll(fd, kAck, deadline);
      }
      close(fd);
    }
  });
}

Instance::~Instance() {
  // The thread polls listenFd_ and wakeRead_, so it must have ended before they are closed.
  if (thread_.joinable()) {
    const char c = 1;
    (void)!write(wakeWrite_, &c, 1);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socket_.c_str());  // still ours: the lock is held until the next line
  }
  // lockFd_ is the last in the list; closing it frees the lock for the next start.
  for (int fd : {wakeRead_, wakeWrite_, lockFd_}) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace desktop
