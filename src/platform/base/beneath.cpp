/*
 * Opens files relative to a directory descriptor while keeping the lookup inside it or free of
 * symbolic links. Both public opens try openat2 first and switch to user-space fallbacks only when
 * the kernel reports ENOSYS. The fallback either walks the path one component at a time without
 * following links, or opens it and compares the resulting location with the folder. The ENOSYS
 * finding is shared by the whole process, so later opens skip the system call.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace base {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Relaxed access is enough, since the flag guards no other data; a thread that sees it late makes
// one more failing call and then falls back too.
std::atomic<bool> noOpenat2{false};

// -1 with errno set, or the descriptor. ENOSYS means the kernel (or a sandbox) lacks openat2.
int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  // EAGAIN is retried while attempt is 0 to 15 and then returned to the caller; EINTR is retried
  // without limit but advances the same counter.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with the confined lookup; the kernel asks for a retry.
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR) continue;
    return -1;
  }
}

Error openError(std::string_view path, int err) { return ErrnoError("open", path, err); }

// Drops empty and "." components, so "a//./b" gives a and b. A ".." is reported through dotdot
// rather than resolved, and callers must check it.
std::vector<std::string> components(std::string_view rel, bool& dotdot) {
  std::vector<std::string> parts;
  dotdot = false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (c == "..") dotdot = true;
    if (!c.empty() && c != ".") parts.emplace_back(c);
    i = j + 1;
  }
  return parts;
}

// errno of a step that failed on an entry that may be a link: ELOOP when it is one.
int linkAware(int dirfd, const std::string& name, int err) {
  struct stat st;
  // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, just like a plain file, so
  // the entry is examined again. This only refines the error code; the open has already failed.
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return ELOOP;
  return err;
}

// One O_NOFOLLOW open per component.
Result<Fd> walkNoLinks(int dirfd, std::string_view rel, int flags, mode_t mode) {
  bool dotdot;
  auto parts = components(rel, dotdot);
  if (dotdot) return Fail(openError(rel, EXDEV));
  // An empty path or "." names the folder itself, which has no last component to open.
  if (parts.empty()) {
    int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(openError(rel, errno));
    return Fd(fd);
  }
  Fd cur;
  int at = dirfd;
  // For "a/b/c" this opens a and b as O_PATH handles, leaving c to the caller's flags. Each
  // directory is opened from the previous one before Reset closes that one, so a rename cannot
  // redirect steps already taken.
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    int fd = ::openat(at, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(openError(rel, linkAware(at, parts[k], errno)));
    cur.Reset(fd);
    at = cur.Get();
  }
  const std::string& last = parts.back();
  int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(openError(rel, linkAware(at, last, errno)));
  Fd out(fd);
  if (flags & O_PATH) {
    // O_PATH with O_NOFOLLOW opens the link itself rather than failing.
    struct stat st;
    if (::fstat(out.Get(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(openError(rel, ELOOP));
  }
  return out;
}

Result<std::string> fdPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as too long.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return Fail(ErrnoError("readlink", link, n < 0 ? errno : ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

// Follows links, then checks that what was opened lies below the folder.
Result<Fd> openCheckedBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  bool dotdot;
  components(rel, dotdot);
  if (dotdot || (!rel.empty() && rel[0] == '/')) return Fail(openError(rel, EXDEV));
  std::string path = rel.empty() ? "." : std::string(rel);
  int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(openError(rel, errno));
  // Ownership is taken at once, so every refusal below closes the descriptor.
  Fd out(fd);
  auto base = fdPath(dirfd);
  auto got = fdPath(out.Get());
  // If either location cannot be read, the open is refused as an escape instead of being let
  // through unchecked.
  if (!base || !got) return Fail(openError(rel, EXDEV));
  const std::string& b = *base;
  // The character after the prefix must be a slash: for the folder "/srv/a", "/srv/a/x" passes but
  // "/srv/ab/x" does not. The root already ends in a slash and needs no such test.
  bool inside = *got == b || (got->size() > b.size() && got->compare(0, b.size(), b) == 0 &&
                              (b == "/" || (*got)[b.size()] == '/'));
  if (!inside) return Fail(openError(rel, EXDEV));
  return out;
}

}  // namespace

Result<Fd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode, Links links) {
  // Needed ahead of the fallbacks too: the walk drops empty components and would take "/a" for
  // "a".
  if (!rel.empty() && rel[0] == '/') return Fail(openError(rel, EXDEV));
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == Links::Refuse) resolve |= RESOLVE_NO_SYMLINKS;
    std::string path = rel.empty() ? "." : std::string(rel);
    int fd = openat2(dirfd, path.c_str(), flags, mode, resolve);
    if (fd >= 0) return Fd(fd);
    // Only ENOSYS leads to a fallback. Any other error is final, so a path the kernel refused is
    // not tried again by other means.
    if (errno != ENOSYS) return Fail(openError(rel, errno));
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  // Checking after the open is only sound when the open itself cannot create anything outside.
  if (links == Links::Refuse || (flags & O_CREAT)) return walkNoLinks(dirfd, rel, flags, mode);
  // Reached only for StayBeneath without O_CREAT. A creating open took the walk above, which
  // refuses links even under StayBeneath.
  return openCheckedBeneath(dirfd, rel, flags, mode);
}

Result<Fd> OpenNoLinks(std::string_view abs, int flags, mode_t mode) {
  if (abs.empty() || abs[0] != '/') return Fail(openError(abs, EINVAL));
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    int fd = openat2(AT_FDCWD, std::string(abs).c_str(), flags, mode, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) return Fd(fd);
    if (errno != ENOSYS) return Fail(openError(abs, errno));
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail(openError("/", errno));
  Fd rootFd(root);
  auto r = walkNoLinks(rootFd.Get(), abs.substr(1), flags, mode);
  // The walk saw the path without its leading slash; rebuilding the error names the full path and
  // keeps the errno code.
  if (!r) return Fail(openError(abs, r.error().code));
  return r;
}

void DisableOpenat2ForTest(bool off) { noOpenat2.store(off); }

bool IsEscape(const Error& e) { return e.code == EXDEV || e.code == ELOOP; }

}  // namespace base
