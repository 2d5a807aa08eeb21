/*
 * Writes, appends, lists, reads and removes files, reporting failures as values built from errno.
 * The atomic writers share one path: writeTemp fills a file beside the target, and a rename, or a
 * link where nothing may be replaced, gives it the target's name. Appends go through a lock per
 * file and one write call instead. Errors are built before a clean-up call runs, because close and
 * unlink can change errno. Steps first ask a shared hook, through which a test can make them fail.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/random.h"

namespace base {
namespace {

// Atomic because steps also run on the worker threads of SideBySide. The acquire load in step
// pairs with the release store in SetFileStepHook, so what was prepared before the hook was set is
// visible to the thread that calls it.
std::atomic<FileStepHook> gStepHook{nullptr};

// The injected errno of a step, 0 to go on.
int step(const char* name, const fs::path& path) {
  FileStepHook h = gStepHook.load(std::memory_order_acquire);
  return h ? h(name, path.c_str()) : 0;
}

// write(2) may take only part of the bytes, so the loop moves on by what was taken. Of 100 bytes
// with 60 taken, the next call starts at byte 60 with 40 left. EINTR means nothing was taken and
// the same call is made again. An empty view makes no call and succeeds.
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

// Makes a new name in dir last through a power loss. A bare file name has an empty parent path,
// hence the "." for the current folder. Nothing is reported: by now the target already has its new
// content under its name.
void syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status MkdirAll(const fs::path& path, mode_t mode) {
  // The parent of a bare file name is empty and means the current folder, so there is nothing to
  // create.
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    // Something other than a folder has the name. ErrnoError gives ENOTDIR the kind NotFound, so
    // callers that branch on NotFound get this case as well.
    return Fail(ErrnoError("mkdir", path.string(), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  // Parents are made first, from the top down. The root is its own parent, and the comparison ends
  // the recursion there.
  if (!parent.empty() && parent != path)
    if (auto s = MkdirAll(parent, mode); !s) return s;
  if (int e = step("mkdir", path)) return Fail(ErrnoError("mkdir", path.string(), e));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another thread or process may create the folder between the stat and the mkdir. A path
    // ending in a slash comes here too: for "a/" the parent is "a", which the recursion has just
    // made. A folder is success either way; its mode is then left as it is.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path.string(), errno));
  }
  ::chmod(path.c_str(), mode);  // the umask must not narrow the wanted mode
  return Ok();
}

namespace {

// A new file in dir holding bytes with the given mode, flushed and closed: the first step of
// both ways to put a file in place. Nothing is left behind when it fails. With at an open folder
// the file is made in that folder and its name comes back; with AT_FDCWD, its path.
Result<std::string> writeTemp(int at, const fs::path& dir, const std::string& prefix, const std::string& suffix,
                              const std::function<Status(int fd, const std::string& shown)>& write, mode_t mode,
                              bool sync = true) {
  std::string tmp, shown;
  int fd = -1;
  // Only a name that is already taken leads to another try with new random digits, up to 100
  // times. Any other failure returns at once, and no file has been made at that point, so nothing
  // needs removing.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto random = RandomHex(5);
    if (!random) return Fail(random.error());
    std::string name = prefix + *random + suffix;
    shown = (dir / name).string();
    // With an open folder, openat gets the bare name and dir serves only for the path in messages.
    // With AT_FDCWD the path itself is opened.
    tmp = at == AT_FDCWD ? shown : name;
    if (int e = step("create", shown)) return Fail(ErrnoError("open", shown, e));
    // O_EXCL and O_NOFOLLOW ensure that the file is a new one and not an existing entry or a
    // link's target. It starts as 0600 and gets its wanted mode from fchmod, which the umask does
    // not narrow, before any content is written.
    fd = ::openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(ErrnoError("open", shown, errno));
  }
  if (fd < 0) return Fail(ErrnoError("open", shown, EEXIST));
  // Usable only once the file exists. The Error argument is complete before the body runs, so the
  // errno it was built from is that of the failed step, not of close or unlinkat.
  auto cleanup = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(at, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(ErrnoError("chmod", shown, errno));
  if (int e = step("write", shown)) return cleanup(ErrnoError("write", shown, e));
  if (auto s = write(fd, shown); !s) return cleanup(s.error());
  // Flushed before it takes the target's name: after a power loss the target is the old or the
  // new content, never an empty file.
  if (sync && ::fsync(fd) != 0) return cleanup(ErrnoError("sync", shown, errno));
  int rc = ::close(fd);
  // The descriptor is given up even when close reports a failure. Setting it to -1 keeps cleanup
  // from closing that number again, which another thread may have been given meanwhile.
  fd = -1;
  if (rc != 0) return cleanup(ErrnoError("close", shown, errno));
  return tmp;
}

Result<std::string> writeTemp(int at, const fs::path& dir, const std::string& prefix, const std::string& suffix,
                              std::string_view bytes, mode_t mode, bool sync = true) {
  return writeTemp(
      at, dir, prefix, suffix, [&](int fd, const std::string& shown) { return writeAll(fd, bytes, shown); }, mode, sync);
}

// The written temporary file takes the target's name; the folder is flushed.
Status renameInto(const Result<std::string>& tmp, const fs::path& path) {
  // Takes the Result of writeTemp as it is, so callers can chain the two: a failed write passes
  // through here and the target is not touched.
  if (!tmp) return Fail(tmp.error());
  auto cleanup = [&](Error e) {
    ::unlink(tmp->c_str());
    return Fail(std::move(e));
  };
  if (int e = step("rename", path)) return cleanup(ErrnoError("rename", path.string(), e));
  // A rename replaces the target in one step only within one file system, which is why the
  // temporary file is made in the target's own folder.
  if (::rename(tmp->c_str(), path.c_str()) != 0) return cleanup(ErrnoError("rename", path.string(), errno));
  syncDir(path.parent_path());
  return Ok();
}

}  // namespace

Status WriteAtomic(const fs::path& path, std::string_view bytes, mode_t mode, const AtomicOptions& opt) {
  fs::path dir = path.parent_path();
  if (auto s = MkdirAll(dir, opt.dirMode); !s) return s;
  return renameInto(writeTemp(AT_FDCWD, dir, opt.tempPrefix, opt.tempSuffix, bytes, mode), path);
}

Status WriteAtomicPieces(const fs::path& path, mode_t mode, const std::function<Status(const PutBytes& put)>& fill,
                         const AtomicOptions& opt) {
  fs::path dir = path.parent_path();
  if (auto s = MkdirAll(dir, opt.dirMode); !s) return s;
  // Pieces are gathered into writes of about a megabyte: no copy of the whole content, and few
  // system calls for many small pieces.
  constexpr size_t kBatch = 1 << 20;
  auto tmp = writeTemp(
      AT_FDCWD, dir, opt.tempPrefix, opt.tempSuffix,
      [&](int fd, const std::string& shown) -> Status {
        std::string batch;
        batch.reserve(kBatch);
        auto flush = [&]() -> Status {
          if (batch.empty()) return Ok();
          auto s = writeAll(fd, batch, shown);
          batch.clear();
          return s;
        };
        const PutBytes put = [&](std::string_view piece) -> Status {
          // Flushing before the direct write below keeps the pieces in order. With 10 bytes
          // waiting, a piece of 1048576 bytes makes the sum exceed kBatch, so the 10 go out first.
          // With an empty batch the same piece equals kBatch, nothing needs flushing, and it is
          // written directly. The batch never outgrows its reserved size.
          if (batch.size() + piece.size() > kBatch)
            if (auto s = flush(); !s) return s;
          if (piece.size() >= kBatch) return writeAll(fd, piece, shown);
          batch.append(piece);
          return Ok();
        };
        if (auto s = fill(put); !s) return s;
        // The last pieces usually do not fill a batch and are still waiting here; without this
        // flush the file would lack its end.
        return flush();
      },
      mode);
  return renameInto(tmp, path);
}

Status WriteAtomicIn(int dirFd, std::string_view name, std::string_view bytes, mode_t mode, const fs::path& shown) {
  const fs::path dir = shown.parent_path();
  auto tmp = writeTemp(dirFd, dir, ".tmp-", "", bytes, mode);
  if (!tmp) return Fail(tmp.error());
  // A string_view need not end in a zero byte, which renameat requires.
  const std::string target(name);
  auto cleanup = [&](Error e) {
    ::unlinkat(dirFd, tmp->c_str(), 0);
    return Fail(std::move(e));
  };
  if (int e = step("rename", shown)) return cleanup(ErrnoError("rename", shown.string(), e));
  if (::renameat(dirFd, tmp->c_str(), dirFd, target.c_str()) != 0)
    return cleanup(ErrnoError("rename", shown.string(), errno));
  ::fsync(dirFd);
  return Ok();
}

// Reads from the descriptor's current offset to the end and leaves it open for the caller. The
// size from fstat only reserves memory: the loop stops when read returns 0, so a file that grows
// meanwhile or reports size 0 is still read to its end.
Result<std::string> ReadAll(int fd, const fs::path& shown) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", shown.string(), errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read", shown.string(), EISDIR));
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", shown.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void SideBySide(size_t n, const std::function<void(size_t)>& work, size_t most) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    // The shared counter hands each index to exactly one thread, in no fixed order of completion.
    // A thread that finishes early simply takes the next index, so jobs of unequal length balance
    // out.
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::thread> workers;
  // Counting starts at 1 because the caller works too: 3 jobs with a limit of 16 start 2 threads.
  // With one job or none, no thread is started.
  for (size_t k = 1; k < std::min(most, n); ++k) {
    try {
      workers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones running do the rest
    }
  }
  run();
  // The threads use next, work and n by reference, so they must end before this returns. The join
  // also makes their results visible to the caller, which WriteAtomicMany relies on between its
  // passes.
  for (auto& w : workers) w.join();
}

std::vector<Status> WriteAtomicMany(const std::vector<AtomicFile>& files, mode_t mode, const RenameGate& gate) {
  std::vector<Status> out(files.size(), Ok());
  // Each job touches only its own index in out and tmps, so no lock is needed. An empty name in
  // tmps marks a file that was not written, and the later passes skip it.
  std::vector<std::string> tmps(files.size());
  SideBySide(files.size(), [&](size_t i) {
    const fs::path dir = files[i].path.parent_path();
    if (auto s = MkdirAll(dir, 0700); !s) {
      out[i] = s;
      return;
    }
    auto tmp = writeTemp(AT_FDCWD, dir, ".tmp-", "", files[i].bytes, mode, false);
    if (!tmp) {
      out[i] = Fail(tmp.error());
      return;
    }
    tmps[i] = std::move(*tmp);
  });
  // Every temporary file is on disk before any takes its target's name. The flushes run side by
  // side: the file system commits them together instead of one journal commit after another.
  SideBySide(files.size(), [&](size_t i) {
    if (tmps[i].empty()) return;
    // fsync flushes the file's data whichever descriptor wrote it, so a fresh read-only one will
    // do. This way a large batch does not hold a descriptor open per file between the passes.
    int fd = ::open(tmps[i].c_str(), O_RDONLY | O_CLOEXEC);
    int e = fd < 0 ? errno : (::fsync(fd) != 0 ? errno : 0);
    if (fd >= 0) ::close(fd);
    // The name stays in tmps, so the last pass sees the failure, skips the rename and removes the
    // temporary file.
    if (e != 0) out[i] = Fail(ErrnoError("sync", tmps[i], e));
  });
  SideBySide(files.size(), [&](size_t i) {
    if (tmps[i].empty()) return;
    if (out[i]) {
      auto rename = [&]() -> Status {
        if (int e = step("rename", files[i].path)) return Fail(ErrnoError("rename", files[i].path.string(), e));
        if (::rename(tmps[i].c_str(), files[i].path.c_str()) != 0)
          return Fail(ErrnoError("rename", files[i].path.string(), errno));
        return Ok();
      };
      // Kept apart from the gate's result because the two can differ: a gate may return success
      // without renaming, or a failure after the rename. Only an actual rename means there is no
      // temporary file left to remove.
      bool renamed = false;
      const std::function<Status()> once = [&] {
        Status s = rename();
        renamed = bool(s);
        return s;
      };
      out[i] = gate ? gate(i, once) : once();
      if (renamed) return;
    }
    ::unlink(tmps[i].c_str());
  });
  return out;
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  auto out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> ReadText(const fs::path& path) {
  auto r = ReadFile(path);
  // back() on an empty string is undefined, hence the check. A file holding just a newline becomes
  // empty.
  if (r && !r->empty() && r->back() == '\n') r->pop_back();
  return r;
}

// Follows links, so a link to a folder or a dangling link gives false. Devices, sockets and pipes
// count as files here.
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
  if (int e = step("readdir", dir)) return Fail(ErrnoError("readdirent", dir.string(), e));
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(ErrnoError("open", dir.string(), errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return Fail(ErrnoError("readdirent", dir.string(), errno));
      break;
    }
    std::string name = e->d_name;
    // This also drops the entries "." and "..".
    if (name.empty() || name[0] == '.') continue;
    // Examined relative to the open folder: no path length limit, no race with a renamed parent.
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return Fail(ErrnoError("lstat", (dir / name).string(), errno));
    }
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && follow) {
      // The first look did not follow links, so a link to a folder has not counted so far. This
      // second look examines its target.
      struct stat target;
      if (::fstatat(::dirfd(d), name.c_str(), &target, 0) == 0) {
        isDir = S_ISDIR(target.st_mode);
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        // A dangling or looping link is simply no folder; anything else is a failure to look.
        return Fail(ErrnoError("stat", (dir / name).string(), errno));
      }
    }
    if (isDir) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The lock of the appends of this process to one file.
struct AppendState {
  std::mutex mu;
};

// Gives all appends to one file the same lock. The key is the absolute path with dots resolved, so
// "logs/../a" and "a" share an entry. Entries stay in the map, since a second mutex for the same
// file would let two appends overlap. The map's own lock covers just the lookup, so appends to
// different files do not wait on each other.
std::shared_ptr<AppendState> appendState(const fs::path& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<AppendState>> states;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lk(mu);
  auto& st = states[key.lexically_normal().string()];
  if (!st) st = std::make_shared<AppendState>();
  return st;
}

}  // namespace

Status AppendLine(const fs::path& path, std::string_view bytes, mode_t mode, const AppendRepair& repair) {
  auto state = appendState(path);
  std::lock_guard lk(state->mu);
  if (int e = step("create", path)) return Fail(ErrnoError("open", path.string(), e));
  // Opened for reading as well because repair inspects the end of the file through this
  // descriptor. The lock is already held, so the size taken next stays true as far as this
  // process's appends go.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("stat", path.string(), e));
  }
  // Permissions are only ever taken away: with mode 0644 a file at 0666 becomes 0644, while one at
  // 0600 stays 0600.
  if (mode_t extra = st.st_mode & 07777 & ~mode; extra != 0) ::fchmod(fd, st.st_mode & 07777 & mode);
  std::string joined;
  if (repair) {
    auto prefix = repair(fd, st.st_size);
    if (!prefix) {
      ::close(fd);
      return Fail(prefix.error());
    }
    if (!prefix->empty()) {
      // bytes becomes a view of joined, which is why joined is declared outside this block and
      // lives until the write is done. Prefix and record then go out in the same write call.
      joined = std::move(*prefix);
      joined.append(bytes);
      bytes = joined;
    }
  }
  if (int e = step("append", path)) {
    ::close(fd);
    return Fail(ErrnoError("write", path.string(), e));
  }
  // One write call for the whole record: O_APPEND makes it land at the end in one piece.
  ssize_t w;
  do {
    w = ::write(fd, bytes.data(), bytes.size());
  } while (w < 0 && errno == EINTR);
  // Saved at once, since the close below could replace it.
  int e = errno;
  Status result = Ok();
  if (w >= 0 && static_cast<size_t>(w) < bytes.size()) {
    // A short write (full disk): finish it so the line is not left half-written if possible.
    result = writeAll(fd, bytes.substr(static_cast<size_t>(w)), path.string());
    ::close(fd);
  } else if (w < 0) {
    ::close(fd);
    result = Fail(ErrnoError("write", path.string(), e));
  } else if (::close(fd) != 0) {
    result = Fail(ErrnoError("close", path.string(), errno));
  }
  return result;
}

// Keeps the existing file and its links, unlike the rename of WriteAtomic. The old content is gone
// as soon as the file is opened, so a later failure leaves it empty or partly written.
Status WriteFileInPlace(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (int e = step("create", path)) return Fail(ErrnoError("open", path.string(), e));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  ::fchmod(fd, mode);
  if (int e = step("write", path)) {
    ::close(fd);
    return Fail(ErrnoError("write", path.string(), e));
  }
  auto s = writeAll(fd, bytes, path.string());
  // close runs in either case, but its failure is returned only when the write succeeded;
  // otherwise the first error is the one reported.
  if (::close(fd) != 0 && s) return Fail(ErrnoError("close", path.string(), errno));
  return s;
}

Status WriteNew(const fs::path& path, std::string_view bytes, mode_t mode, bool* created) {
  if (created) *created = false;
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as an existing entry. Parent
  // folders are not created here: a missing one fails when the temporary file is opened.
  if (::lstat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Fail(ErrnoError("stat", path.string(), errno));
  fs::path dir = path.parent_path();
  auto made = writeTemp(AT_FDCWD, dir, ".tmp-", "", bytes, mode);
  if (!made) return Fail(made.error());
  const std::string& tmp = *made;
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // link(2) never replaces: a file that appeared meanwhile wins and ours is dropped.
  if (int e = step("link", path)) return cleanup(ErrnoError("link", path.string(), e));
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    // Another writer created the name after the lstat above. That is the same outcome as finding
    // it there at first: success, with created still false.
    if (errno == EEXIST) {
      ::unlink(tmp.c_str());
      return Ok();
    }
    return cleanup(ErrnoError("link", path.string(), errno));
  }
  ::unlink(tmp.c_str());
  syncDir(dir);
  if (created) *created = true;
  return Ok();
}

// The hook is given the new path, while errors name the old one. Missing parents of the new path
// are not created.
Status Rename(const fs::path& from, const fs::path& to) {
  if (int e = step("rename", to)) return Fail(ErrnoError("rename", from.string(), e));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from.string(), errno));
  syncDir(to.parent_path());
  return Ok();
}

Status RemoveAll(const fs::path& path) {
  if (int e = step("remove", path)) return Fail(ErrnoError("remove", path.string(), e));
  std::error_code ec;
  fs::remove_all(path, ec);  // never follows links
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(ErrnoError("remove", path.string(), ec.value()));
  return Ok();
}

void SetFileStepHook(FileStepHook hook) { gStepHook.store(hook, std::memory_order_release); }

}  // namespace base
