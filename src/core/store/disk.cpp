/*
 * Implements the checks, file helpers and crash clean-up shared by the record files. Most file
 * work is handed to base; this layer adds the folder-name rule, the error texts and the JSON file
 * format. sweepLeftovers goes from the outer folders inwards: it first clears the fixed folders,
 * then lists bots and threads and sweeps each of those, using sweepFolder for every single folder.
 * The first failure ends the sweep and is returned.
 */
#include "store/disk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/utf8.h"
#include "store/in_order.h"

namespace store {

Status checkRoot(const fs::path& root) {
  if (root.empty()) return base::Fail(std::string(kNoRootText));
  return base::Ok();
}

Status checkID(std::string_view id) {
  auto bad = [] { return base::Fail(std::string(kBadIDText), base::ErrorKind::Invalid); };
  if (id.empty() || id == "." || id == "..") return bad();
  // Trimming can only shorten the text, so a different size means there was white space at one of
  // the ends.
  if (base::utf8::TrimSpace(id).size() != id.size()) return bad();
  if (id.find('\0') != std::string_view::npos || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos)
    return bad();
  return base::Ok();
}

Error broken(std::string_view rel) {
  std::string s(rel);
  for (auto& c : s)
    if (c == '\\') c = '/';
  s += kBrokenSuffix;
  return Error(std::move(s), base::ErrorKind::Invalid);
}

Error brokenAt(const fs::path& root, const fs::path& path) {
  fs::path rel = path.lexically_relative(root);
  // lexically_relative gives an empty path when no relative form exists, for example between an
  // absolute and a relative path; the message then names the full path.
  if (rel.empty()) rel = path;
  return broken(rel.generic_string());
}

std::string marshalUTF8(const Json& value, int indent) { return base::MarshalUTF8(value, indent); }

Status writeJSON(const fs::path& path, const Json& value) {
  // The whole text is encoded in memory before the file is touched.
  std::string bytes = marshalUTF8(value, 2);
  bytes.push_back('\n');
  return writeAtomic(path, bytes, 0644);
}

Status writeAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return base::WriteAtomic(path, bytes, mode);
}

Result<std::string> readText(const fs::path& path) { return base::ReadText(path); }

bool fileExists(const fs::path& path) { return base::FileExists(path); }

Result<std::vector<std::string>> collectDirs(const fs::path& dir, bool followLinks) {
  auto names = base::ListFolderNames(dir, followLinks);
  if (!names) return names;
  for (const auto& n : *names)
    if (auto s = checkID(n); !s) return base::Fail(s.error());
  return names;
}

bool dirExists(std::initializer_list<fs::path> parts) {
  // With an empty first part, {"", "x"} would join to plain "x" and be looked up in the working
  // directory.
  if (parts.size() == 0 || parts.begin()->empty()) return false;
  fs::path p;
  for (const auto& part : parts) p /= part;
  return base::DirExists(p);
}

namespace {

// ".new-a" and ".bot-x.deleting-1" match; "bot-x.deleting-1" does not, since it lacks the leading
// dot.
bool leftover(std::string_view name) {
  if (name.starts_with(kBuildingPrefix) || name.starts_with(kRemovingPrefix)) return true;
  // Bot deletions of earlier versions moved entries aside as ".<name>.deleting-<suffix>".
  return name.starts_with(".") && name.find(".deleting-") != std::string_view::npos;
}

// The temporary files of atomic replacements (base::WriteAtomic's default name); a killed write
// leaves its temporary behind. Only plain files: a folder or link of that name is no temporary of
// ours.
bool staleTemp(const fs::path& dir, std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  struct stat st;
  // lstat describes the entry itself, so a link to a plain file is not mistaken for a temporary.
  return ::lstat((dir / std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status sweepFolder(const fs::path& dir, bool temps = false) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A folder that does not exist has nothing to sweep, so a data folder without pauses/, for
    // instance, is no error.
    if (errno == ENOENT || errno == ENOTDIR) return base::Ok();
    return base::Fail(base::ErrnoError("open", dir.string(), errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  // Names are collected first and removed after the loop, so the folder does not change while
  // readdir walks it.
  std::vector<std::string> gone;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and it
    // must be cleared first because a successful call leaves an old value in place.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return base::Fail(base::ErrnoError("readdirent", dir.string(), errno));
      break;
    }
    if (leftover(e->d_name) || (temps && staleTemp(dir, e->d_name))) gone.emplace_back(e->d_name);
  }
  for (const auto& name : gone)
    if (auto s = base::RemoveAll(dir / name); !s) return s;
  return base::Ok();
}

}  // namespace

Status sweepLeftovers(const fs::path& root) {
  if (auto s = sweepFolder(root, true); !s) return s;
  if (auto s = sweepFolder(root / "bots", true); !s) return s;
  if (auto s = sweepFolder(root / "threads", true); !s) return s;
  if (auto s = sweepFolder(root / "pauses", true); !s) return s;
  if (auto s = sweepFolder(root / "pauses" / "cp", true); !s) return s;
  // Names that fail the folder-name check are the folder load's to report, not ours. The bots'
  // and conversations' folders are swept side by side (there may be thousands), each one's
  // failure reported as a sweep one after the other would.
  auto bots = base::ListFolderNames(root / "bots", false);
  if (!bots) return base::Fail(bots.error());
  // Each call works on the folder of its own index, so calls running side by side never sweep the
  // same one.
  auto swept = inOrder<bool>(bots->size(), folderWorkers(), [&](size_t i) -> Result<bool> {
    const std::string& id = (*bots)[i];
    // A name that fails the check counts as done, so it does not stop the sweep of the others.
    if (!checkID(id)) return true;
    if (auto s = sweepFolder(root / "bots" / id, true); !s) return base::Fail(s.error());
    return true;
  });
  if (!swept) return base::Fail(swept.error());
  auto threads = base::ListFolderNames(root / "threads", false);
  if (!threads) return base::Fail(threads.error());
  swept = inOrder<bool>(threads->size(), folderWorkers(), [&](size_t i) -> Result<bool> {
    const std::string& id = (*threads)[i];
    if (!checkID(id)) return true;
    const fs::path dir = root / "threads" / id;
    // The empty name stands for the thread folder itself, the only one of the three where
    // temporaries are removed too; the chat folders get that treatment below.
    for (const auto& [sub, temps] : {std::pair<const char*, bool>{"", true}, {"chats", false}, {"private", false}}) {
      if (auto s = sweepFolder(*sub ? dir / sub : dir, temps); !s) return base::Fail(s.error());
    }
    auto chats = base::ListFolderNames(dir / "chats", false);
    if (!chats) return base::Fail(chats.error());
    for (const auto& chat : *chats)
      if (checkID(chat))
        if (auto s = sweepFolder(dir / "chats" / chat, true); !s) return base::Fail(s.error());
    return true;
  });
  if (!swept) return base::Fail(swept.error());
  return base::Ok();
}

}  // namespace store
