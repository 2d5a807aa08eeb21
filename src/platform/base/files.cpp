#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/random.h"

namespace base {
namespace {

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return Ok();
}

void syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status MkdirAll(const fs::path& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path.string(), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path)
    if (auto s = MkdirAll(parent, mode); !s) return s;
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path.string(), errno));
  }
  ::chmod(path.c_str(), mode);  // the umask must not narrow the wanted mode
  return Ok();
}

Status WriteAtomic(const fs::path& path, std::string_view bytes, mode_t mode, const AtomicOptions& opt) {
  fs::path dir = path.parent_path();
  if (auto s = MkdirAll(dir, opt.dirMode); !s) return s;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto suffix = RandomHex(5);
    if (!suffix) return Fail(suffix.error());
    tmp = (dir / (opt.tempPrefix + *suffix + opt.tempSuffix)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(ErrnoError("open", tmp, errno));
  }
  if (fd < 0) return Fail(ErrnoError("open", tmp, EEXIST));
  auto cleanup = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(ErrnoError("chmod", tmp, errno));
  if (auto s = writeAll(fd, bytes, tmp); !s) return cleanup(s.error());
  // Flushed before the rename: after a power loss the target is the old or the new content,
  // never an empty file.
  if (::fsync(fd) != 0) return cleanup(ErrnoError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return cleanup(ErrnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(ErrnoError("rename", path.string(), errno));
  syncDir(dir);
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(ErrnoError("read", path.string(), EISDIR));
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path.string(), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadText(const fs::path& path) {
  auto r = ReadFile(path);
  if (r && !r->empty() && r->back() == '\n') r->pop_back();
  return r;
}

bool FileExists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool DirExists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> ListFolderNames(const fs::path& dir, bool follow) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(ErrnoError("open", dir.string(), errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    fs::path p = dir / name;
    bool isDir = false;
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        isDir = true;
      } else if (follow) {
        struct stat target;
        isDir = ::stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      }
    }
    if (isDir) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Status AppendLine(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  // One write call for the whole record: O_APPEND makes it land at the end in one piece.
  ssize_t w;
  do {
    w = ::write(fd, bytes.data(), bytes.size());
  } while (w < 0 && errno == EINTR);
  int e = errno;
  if (w >= 0 && static_cast<size_t>(w) < bytes.size()) {
    // A short write (full disk): finish it so the line is not left half-written if possible.
    auto rest = writeAll(fd, bytes.substr(static_cast<size_t>(w)), path.string());
    ::close(fd);
    return rest;
  }
  if (::close(fd) != 0 && w >= 0) return Fail(ErrnoError("close", path.string(), errno));
  if (w < 0) return Fail(ErrnoError("write", path.string(), e));
  return Ok();
}

Status WriteFileInPlace(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  ::fchmod(fd, mode);
  auto s = writeAll(fd, bytes, path.string());
  if (::close(fd) != 0 && s) return Fail(ErrnoError("close", path.string(), errno));
  return s;
}

}  // namespace base
