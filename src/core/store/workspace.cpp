/*
 * Reads, lists and writes files below a set of working folders, and runs shell commands in the
 * first of them. OpenRoots turns the caller's folders into real, distinct paths; locate then
 * resolves a requested path and finds the root that holds it. Reading and writing open that result
 * again from the root with links refused, so a link that appears after the check is noticed and
 * reported through refusal. Command output is gathered in a capBuffer, which keeps the first part
 * and remembers that it dropped the rest.
 */
#include "store/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/beneath.h"
#include "base/context.h"
#include "base/process.h"
#include "base/utf8.h"
#include "store/disk.h"

namespace store {
namespace {

using base::Fail;

// The result converts to a failed Result or Status of whatever type the caller returns. The kind
// defaults to bad input; file system trouble passes its own.
tl::unexpected<Error> fail(std::string_view msg, base::ErrorKind kind = base::ErrorKind::Invalid) {
  return Fail(std::string(msg), kind);
}

// ---- Paths ---------------------------------------------------------------------------------

// Lexical cleaning: no repeated or trailing "/", no "." and no ".." that can be resolved; "/.."
// is "/" and an empty path is ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    // "a/../b" drops a and gives "b". "../x" keeps its "..", as nothing before it can be dropped,
    // and a kept ".." is not dropped by the next one. "/../x" gives "/x".
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(c);
      continue;
    }
    parts.push_back(c);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Reached when the parts cancel out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> realPath(const std::string& p, int& err) {
  // realpath allocates the result with malloc, hence the free below. It needs the whole path to
  // exist, so a file still to be made gives ENOENT. err is set only on failure.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    err = errno;
    return std::nullopt;
  }
  std::string s(r);
  std::free(r);
  return s;
}

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// path equals base or lies below it (both cleaned first).
bool pathInside(std::string_view path, std::string_view base) {
  // Tested before cleaning, which would turn an empty string into "." and let it hold relative
  // paths.
  if (path.empty() || base.empty()) return false;
  std::string p = cleanPath(path), b = cleanPath(base);
  if (p == b) return true;
  if (isAbs(p) != isAbs(b)) return false;
  if (b == "/") return true;
  // "a" and "..a" lie below ".", while ".." and "../a" climb out of it.
  if (b == ".") return p != ".." && p.rfind("../", 0) != 0;
  // The byte after the base must be a slash, or "/w/ab" would count as lying inside "/w/a".
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/';
}

// path relative to base, for a path inside it ("" when equal).
std::string relInside(const std::string& path, const std::string& base) {
  // Needs cleaned paths for which pathInside holds; otherwise the cut falls in the wrong place.
  // "/w/a/b" below "/w" gives "a/b".
  if (path == base) return "";
  // The base "/" already ends in its slash, so only one byte is taken off.
  if (base == "/") return path.substr(1);
  return path.substr(base.size() + 1);
}

// The data folder as it is on disk: trimmed, cleaned, links resolved where possible.
std::string realConfig(const fs::path& root) {
  std::string t(base::utf8::TrimSpace(root.string()));
  // Callers take an empty result to mean that there is no data folder to compare with.
  if (t.empty()) return "";
  std::string c = cleanPath(t);
  int err;
  if (auto r = realPath(c, err)) return *r;
  // A folder that cannot be resolved is still compared by its cleaned text.
  return c;
}

// bots/<id>/workspace or below, for a path relative to the data folder.
bool insideBotWorkspace(const std::string& rel) {
  std::vector<std::string_view> parts;
  std::string_view s = rel;
  size_t i = 0;
  // Three parts decide the matter, so deeper ones are not split. "bots/x" gives two parts and
  // fails; an empty rel, the data folder itself, gives one empty part and fails as well.
  while (i <= s.size() && parts.size() < 3) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts.size() >= 3 && parts[0] == "bots" && parts[2] == "workspace" && checkID(parts[1]);
}

base::Result<std::string> cleanRoot(const fs::path& root, std::string_view path) {
  if (!isAbs(path)) return fail(kRootNotAbsoluteText);
  // The file system would see a path with a NUL cut short.
  if (path.find('\0') != std::string_view::npos) return fail(kRootUnreadableText);
  int err = 0;
  // The root is returned with its links resolved, so later checks can compare it with resolved
  // paths as plain text.
  auto resolved = realPath(cleanPath(path), err);
  if (!resolved) return fail(err == ENOENT ? kRootMissingText : kRootUnreadableText, base::ErrorKind::NotFound);
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) return fail(kRootUnreadableText);
  if (!S_ISDIR(st.st_mode)) return fail(kRootNotFolderText);
  std::string config = realConfig(root);
  if (config.empty()) return *resolved;
  // Refuses a root that is the data folder or holds it, such as "/home/u" for "/home/u/data". The
  // next test refuses roots inside it, apart from the workspaces of bots.
  if (pathInside(config, *resolved)) return fail(kRootInConfigText);
  if (pathInside(*resolved, config) && !insideBotWorkspace(relInside(*resolved, config)))
    return fail(kRootInConfigText);
  return *resolved;
}

// Resolves the links of the longest existing head of path and appends the missing rest.
base::Result<std::string> resolveExisting(const std::string& path) {
  int err = 0;
  // An existing path is done here. The rest serves paths whose last parts a write has yet to make.
  if (auto r = realPath(path, err)) return *r;
  if (err != ENOENT) return fail(kPathMissingText, base::ErrorKind::NotFound);
  std::vector<std::string> rest;
  std::string cur = path;
  for (;;) {
    // The walk drops one component a round and ends here at the latest. It expects a cleaned
    // absolute path, which locate passes.
    if (cur == "/" || cur.empty() || cur == ".") return fail(kPathMissingText, base::ErrorKind::NotFound);
    size_t slash = cur.find_last_of('/');
    rest.push_back(cur.substr(slash + 1));
    cur = slash == 0 ? "/" : cur.substr(0, slash);
    struct stat st;
    // lstat also finds a dangling link among the parent folders. realPath then fails on it and the
    // path is refused, where stat would have taken the link for a missing name.
    if (::lstat(cur.c_str(), &st) == 0) {
      auto r = realPath(cur, err);
      if (!r) return fail(kPathMissingText, base::ErrorKind::NotFound);
      std::string out = *r;
      // rest was filled from the deepest name upwards, so it is added back in reverse. For
      // "/w/new/a.txt" with only "/w" present it holds "a.txt", "new".
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    if (errno != ENOENT) return fail(kPathMissingText, base::ErrorKind::NotFound);
  }
}

std::string_view firstComponent(std::string_view rel) {
  // A backslash ends the component too, so "chrome-profile\x" is compared as "chrome-profile".
  size_t end = rel.find_first_of("/\\");
  return end == std::string_view::npos ? rel : rel.substr(0, end);
}

struct Located {
  std::string resolved;  // links resolved
  std::string shown;     // the caller's path, trimmed
  std::string root;      // the first root holding it
};

base::Result<Located> locate(const fs::path& root, const std::vector<std::string>& roots, std::string_view path) {
  std::string p(base::utf8::TrimSpace(path));
  if (p.empty()) return fail(kNoPathText);
  if (p.find('\0') != std::string::npos) return fail(kPathMissingText, base::ErrorKind::NotFound);
  // Relative paths always start at the first root, while an absolute one may lie in any. front()
  // needs a non-empty list, which a successful OpenRoots gives.
  std::string joined = isAbs(p) ? cleanPath(p) : cleanPath(roots.front() + "/" + p);
  auto resolved = resolveExisting(joined);
  if (!resolved) return Fail(resolved.error());
  const std::string* holder = nullptr;
  // Goes on after a holder is found, because roots may be nested. With roots "/w" and "/w/a", the
  // path "/w/a/chrome-profile/x" passes for the first and is refused only by the second.
  for (const auto& r : roots) {
    if (!pathInside(*resolved, r)) continue;
    if (!holder) holder = &r;
    if (base::utf8::EqualFold(firstComponent(relInside(*resolved, r)), "chrome-profile"))
      return fail(kBrowserProfileText);
  }
  if (!holder) {
    // Only picks the message; a path outside the roots is refused either way.
    std::string config = realConfig(root);
    if (!config.empty() && pathInside(*resolved, config)) return fail(kConfigPathText);
    return fail(kOutsideText);
  }
  return Located{*resolved, p, *holder};
}

// A link met while opening means the path changed after it was checked: report it as the check
// would now.
Error refusal(const fs::path& root, const std::vector<std::string>& roots, std::string_view path) {
  auto again = locate(root, roots, path);
  if (!again) return again.error();
  // The path may pass again if the link has gone in the meantime; the call still ends in an error.
  return Error(std::string(kOutsideText), base::ErrorKind::Invalid);
}

// Opens the located path below its root, refusing every symbolic link on the way: the path was
// resolved already, so a link now is one swapped in since.
base::Result<base::Fd> openLocated(const Located& l, int flags, mode_t mode = 0) {
  // The O_PATH handle serves only as a starting point for the lookup below it, which needs no read
  // permission on the root.
  auto dir = base::OpenNoLinks(l.root, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  return base::OpenBeneath(dir->Get(), relInside(l.resolved, l.root), flags, mode, base::Links::Refuse);
}

// ---- Reading -------------------------------------------------------------------------------

base::Result<std::string> listWorkspace(const fs::path& root, int fd, const std::string& folder,
                                        const std::string& shown) {
  // ReadWorkspace passes an O_PATH descriptor, which cannot be read from, so "." is opened anew
  // for reading. fdopendir takes over the new descriptor, and closedir closes it.
  int dfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(kListFailedText, base::ErrorKind::Io);
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return fail(kListFailedText, base::ErrorKind::Io);
  }
  std::string config = realConfig(root);
  std::vector<std::string> names;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before the call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      failed = errno != 0;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    if (!config.empty()) {
      // Links into the data folder stay hidden; a bot's own workspace lies there and still lists.
      int err;
      // An entry that cannot be resolved, such as a dangling link, is judged by its own path.
      std::string target = realPath(full, err).value_or(full);
      if (pathInside(target, config) && !pathInside(target, folder)) continue;
    }
    struct stat st;
    // Links are not followed, so a link to a folder is listed without the slash. An entry that
    // cannot be examined is still listed by name.
    bool isDir = ::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    names.push_back(isDir ? name + "/" : name);
  }
  ::closedir(d);
  if (failed) return fail(kListFailedText, base::ErrorKind::Io);
  // Sorted before the limit is applied, so a long folder shows its first names in byte order and
  // not whichever came first from readdir.
  std::sort(names.begin(), names.end());
  std::string out = "目录 " + shown;
  if (names.empty()) return out + "\n（空的）";
  for (size_t i = 0; i < names.size() && i < kWorkspaceListLimit; ++i) out += "\n" + names[i];
  if (names.size() > kWorkspaceListLimit) out += "\n还有更多，没有列完。";
  return out;
}

base::Result<std::string> readWorkspaceFile(int fd, int firstLine, int lineCount) {
  // Zero and negative values mean the defaults, so lines count from 1 and at least one is asked
  // for.
  if (firstLine <= 0) firstLine = 1;
  if (lineCount <= 0) lineCount = kWorkspaceDefaultLines;
  if (lineCount > kWorkspaceMaxLines) lineCount = kWorkspaceMaxLines;

  std::string data;
  // The extra byte tells a file of exactly the limit, which is whole, from a longer one.
  data.resize(kWorkspaceReadLimit + 1);
  size_t got = 0;
  // read may return less than asked for, so it repeats until the end of the file or a full buffer.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kFileUnreadableText, base::ErrorKind::Io);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  bool cut = got > kWorkspaceReadLimit;
  if (cut) data.resize(kWorkspaceReadLimit);

  if (data.find('\0') != std::string::npos) return fail(kBinaryFileText);
  size_t valid = base::utf8::ValidPrefix(data);
  if (valid < data.size()) {
    // Only a character split by the size cut is dropped; anything else is not UTF-8 text, which
    // must not pass for a shorter or empty file.
    if (!cut || !base::utf8::IncompleteSequence(std::string_view(data).substr(valid))) return fail(kNotUTF8Text);
    data.resize(valid);
  }
  if (data.empty()) return std::string(kEmptyFileText);

  // Takes off one final newline only: "a\n" is one line, "a\n\n" is two, and a lone "\n" is one
  // empty line.
  if (data.back() == '\n') data.pop_back();
  // The lines are views into data, which must stay unchanged from here on.
  std::vector<std::string_view> lines;
  std::string_view rest = data;
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  size_t total = lines.size();
  size_t first = static_cast<size_t>(firstLine);
  if (first > total) return std::string(kNoMoreText);
  size_t last = std::min(total, first + static_cast<size_t>(lineCount) - 1);

  std::string out;
  for (size_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out += std::to_string(i);
    out += '|';
    out += lines[i - 1];
  }
  if (last < total || cut) {
    out += "\n只显示了第 " + std::to_string(first) + "–" + std::to_string(last) + " 行";
    // After a size cut, total counts only the part that was read, so it is not given as the length
    // of the file.
    if (cut)
      out += "，文件太大，只读了开头";
    else
      out += "，共 " + std::to_string(total) + " 行";
    out += "。";
  }
  return out;
}

base::Status writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop goes on with the remainder and repeats a
    // call that a signal interrupted.
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(kWriteFailedText, base::ErrorKind::Io);
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return base::Ok();
}

}  // namespace

// ---- Operations ------------------------------------------------------------------------------

base::Result<fs::path> EnsureBotWorkspace(const fs::path& root, std::string_view botID) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  if (auto s = checkID(botID); !s) return Fail(s.error());
  // This is the shape insideBotWorkspace accepts, so the folder can serve as a root although it
  // lies in the data folder.
  fs::path p = root / "bots" / std::string(botID) / "workspace";
  if (auto s = base::MkdirAll(p, 0700); !s) return Fail(s.error());
  return p;
}

base::Result<std::vector<std::string>> OpenRoots(const fs::path& root, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::optional<Error> first;
  for (const auto& r : roots) {
    std::string_view t = base::utf8::TrimSpace(r);
    if (t.empty()) continue;
    auto c = cleanRoot(root, t);
    // An unusable root is skipped as long as another one works; the first error is reported only
    // when none does.
    if (!c) {
      if (!first) first = c.error();
      continue;
    }
    // Compared after resolving, so two links to one folder count once. The order is kept, because
    // the first root is the base for relative paths and commands.
    if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  if (!out.empty()) return out;
  if (first) return Fail(*first);
  return fail(kNoWorkspaceText);
}

base::Result<std::string> ReadWorkspace(const fs::path& root, const std::vector<std::string>& roots,
                                        std::string_view path, int firstLine, int lineCount) {
  auto rs = OpenRoots(root, roots);
  if (!rs) return Fail(rs.error());
  auto loc = locate(root, *rs, path);
  if (!loc) return Fail(loc.error());

  // O_PATH finds out what the path is without opening it for reading, which could have effects on
  // a device or FIFO.
  auto at = openLocated(*loc, O_PATH);
  if (!at) {
    if (base::IsEscape(at.error())) return Fail(refusal(root, *rs, path));
    if (at.error().code == ENOENT) return fail(kPathMissingText, base::ErrorKind::NotFound);
    return fail(kPathUnreadableText, base::ErrorKind::Io);
  }
  struct stat st;
  if (::fstat(at->Get(), &st) != 0) return fail(kPathUnreadableText, base::ErrorKind::Io);
  // The line range has no meaning for a folder and is ignored.
  if (S_ISDIR(st.st_mode)) return listWorkspace(root, at->Get(), loc->resolved, loc->shown);

  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  auto f = openLocated(*loc, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (base::IsEscape(f.error())) return Fail(refusal(root, *rs, path));
    if (f.error().code == ENOENT) return fail(kPathMissingText, base::ErrorKind::NotFound);
    return fail(kFileUnreadableText, base::ErrorKind::Io);
  }
  // The second open may reach another file than the first, so the type is checked again on the
  // descriptor that is read. This also turns away FIFOs and devices.
  if (::fstat(f->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kFileUnreadableText, base::ErrorKind::Io);
  return readWorkspaceFile(f->Get(), firstLine, lineCount);
}

base::Status WriteWorkspace(const fs::path& root, const std::vector<std::string>& roots, std::string_view path,
                            std::string_view content) {
  // Checked before the disk is touched; content of exactly the limit passes.
  if (content.size() > kWorkspaceWriteLimit) return fail(kFileTooLongText);
  auto rs = OpenRoots(root, roots);
  if (!rs) return Fail(rs.error());
  auto loc = locate(root, *rs, path);
  if (!loc) return Fail(loc.error());
  auto escape = [&] { return Fail(refusal(root, *rs, path)); };

  auto dir = base::OpenNoLinks(loc->root, O_PATH | O_DIRECTORY);
  if (!dir) {
    if (base::IsEscape(dir.error())) return escape();
    return fail(kMkdirFailedText, base::ErrorKind::Io);
  }
  std::string rel = relInside(loc->resolved, loc->root);
  // An empty rel means that the path is the root itself.
  if (rel.empty()) return fail(kIsFolderText);
  // Looks ahead so that a folder gets its own message. A missing file is the normal case for a new
  // one, and other failures are left to the steps below.
  if (auto existing = base::OpenBeneath(dir->Get(), rel, O_PATH, 0, base::Links::Refuse)) {
    struct stat st;
    if (::fstat(existing->Get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(kIsFolderText);
  } else if (base::IsEscape(existing.error())) {
    return escape();
  }

  // Missing folders are made one level at a time below the root, each opened without links
  // before the next is made inside it.
  base::Fd cur = std::move(*dir);
  std::string_view r = rel;
  // For "a/b/c.txt" the loop handles "a", then "b", and leaves "c.txt" in r as the file name.
  for (size_t slash; (slash = r.find('/')) != std::string_view::npos; r.remove_prefix(slash + 1)) {
    std::string name(r.substr(0, slash));
    bool made = ::mkdirat(cur.Get(), name.c_str(), 0755) == 0;
    // EEXIST is accepted because the folder may be there already. If the name is a file instead,
    // the O_DIRECTORY open below fails.
    if (!made && errno != EEXIST) return fail(kMkdirFailedText, base::ErrorKind::Io);
    auto next = base::OpenBeneath(cur.Get(), name, O_RDONLY | O_DIRECTORY, 0, base::Links::Refuse);
    if (!next) {
      if (base::IsEscape(next.error())) return escape();
      return fail(kMkdirFailedText, base::ErrorKind::Io);
    }
    if (made) ::fchmod(next->Get(), 0755);  // the umask must not narrow it
    cur = std::move(*next);
  }

  std::string name(r);
  // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging the tool.
  bool made = true;
  // O_EXCL tells a new file from an existing one, so that only a new file has its mode set below.
  auto f = base::OpenBeneath(cur.Get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0644, base::Links::Refuse);
  if (!f && f.error().code == EEXIST) {
    made = false;
    // An existing file is emptied and rewritten in place, so it keeps its mode and owner.
    f = base::OpenBeneath(cur.Get(), name, O_WRONLY | O_TRUNC | O_NONBLOCK, 0, base::Links::Refuse);
  }
  if (!f) {
    if (base::IsEscape(f.error())) return escape();
    return fail(kWriteFailedText, base::ErrorKind::Io);
  }
  struct stat st;
  // A FIFO that has a reader, or a device, can be opened for writing, so the type is checked
  // before any byte goes out.
  if (::fstat(f->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kWriteFailedText, base::ErrorKind::Io);
  if (made) ::fchmod(f->Get(), 0644);
  if (auto s = writeAllFd(f->Get(), content); !s) return s;
  // Closed by hand because the error of a delayed write may show up only at close.
  if (::close(f->Release()) != 0) return fail(kWriteFailedText, base::ErrorKind::Io);
  return base::Ok();
}

base::Result<std::string> RunWorkspace(const base::Context& parent, const fs::path& root,
                                       const std::vector<std::string>& roots,
                                       std::string_view command, std::chrono::milliseconds timeLimit,
                                       const std::vector<std::string>* env) {
  std::string cmd(base::utf8::TrimSpace(command));
  if (cmd.empty()) return fail(kNoCommandText);
  auto rs = OpenRoots(root, roots);
  if (!rs) return Fail(rs.error());
  // Zero or less asks for the default limit; a longer wish is cut to the maximum.
  if (timeLimit <= std::chrono::milliseconds::zero()) timeLimit = commandTimes.defaultLimit;
  if (timeLimit > commandTimes.maxLimit) timeLimit = commandTimes.maxLimit;

  capBuffer buf(kCommandOutputLimit);
  // A turn that is already cancelled starts no process.
  if (auto err = parent.Err()) return Fail(*err);
  auto ctx = parent.WithTimeout(timeLimit);
  base::RunSpec spec;
  spec.argv = {"/bin/sh", "-c", cmd};
  spec.dir = rs->front();
  if (env) spec.env = *env;
  // The callback holds a reference to buf, which therefore has to outlive the run.
  spec.output = [&buf](std::string_view chunk) { buf.Write(chunk); };
  base::RunOutcome run = base::RunProcess(ctx, spec);
  ctx.Cancel();  // releases the deadline's hold on the context
  // A stopped turn or a quit ended it, not the time limit: the caller gets the cancellation.
  if (auto err = parent.Err(); err && run.stopped) return Fail(*err);

  // A timeout, a failed start and a non-zero exit code are returned as text after the output, not
  // as errors. Output "hi" with exit code 2 gives "hi", a line break and "退出码 2".
  std::string text = buf.String();
  if (buf.Cut()) text += "\n输出太长，后面省略了。";
  std::string sep = text.empty() ? "" : "\n";
  // Tested first, because a stopped command may also carry an exit code, and the time limit is
  // what the reader needs to know.
  if (run.stopped)
    text += sep + "命令超时。";
  else if (run.started && run.exitCode != 0)
    text += sep + "退出码 " + std::to_string(run.exitCode);
  else if (!run.started)
    text += sep + "命令没有跑起来。";
  else
    text += "\n退出码 0";
  return text;
}

size_t capBuffer::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  // Comparing first keeps the unsigned subtraction from wrapping. With max 10 and 8 bytes held,
  // room is 2: of 5 new bytes two are kept and cut is set.
  size_t room = max > buf.size() ? max - buf.size() : 0;
  if (room == 0) {
    // An empty write to a full buffer loses nothing, and so does output that fills it exactly;
    // neither counts as cut.
    if (!bytes.empty()) cut = true;
  } else if (bytes.size() <= room) {
    buf.append(bytes);
  } else {
    buf.append(bytes.substr(0, room));
    cut = true;
  }
  // Reports the whole chunk as taken even when part was dropped, so a caller sees no short write.
  return bytes.size();
}

std::string capBuffer::String() const {
  std::lock_guard lk(mu);
  // The copy is made under the lock, so a later Write does not change what the caller holds.
  return buf;
}

bool capBuffer::Cut() const {
  std::lock_guard lk(mu);
  return cut;
}

}  // namespace store
