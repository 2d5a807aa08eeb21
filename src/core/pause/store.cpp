/*
 * Keeps checkpoints by id, either as files in a folder or in a map when the folder path is empty.
 * Get, Set and Delete deal with the empty id first, then check the id, then take the mutex and
 * branch on the kind of storage. The mutex orders calls on one Store object only, not those of
 * another object or process on the same folder.
 */
#include "pause/store.h"

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "store/disk.h"
#include "pause/pause.h"

namespace pauses {

namespace {
constexpr mode_t kDirMode = 0755;
// Readable by the owner only, although the folder itself is open to others.
constexpr mode_t kFileMode = 0600;
}  // namespace

std::shared_ptr<Store> NewStore(const std::filesystem::path& dir) {
  // The types must be known before the framework decodes a stored checkpoint.
  RegisterTypes();
  return std::make_shared<Store>(dir);
}

// Ids become file names, so an id that could leave the folder is refused.

base::Result<std::optional<std::string>> Store::Get(const base::Context&, const std::string& id) {
  if (id.empty()) return std::optional<std::string>();
  if (auto s = store::checkID(id); !s) return base::Fail(s.error());
  std::lock_guard lk(mu_);
  if (dir_.empty()) {
    auto it = mem_.find(id);
    if (it == mem_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  auto bytes = base::ReadFile(dir_ / id);
  if (!bytes) {
    // Only a missing file, or a missing folder, means nothing stored; other read errors are passed
    // on.
    if (bytes.error().Is(base::ErrorKind::NotFound)) return std::optional<std::string>();
    return base::Fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

base::Status Store::Set(const base::Context&, const std::string& id, const std::string& bytes) {
  if (id.empty()) return base::Fail(kNoIDText);
  if (auto s = store::checkID(id); !s) return s;
  // Copied before the lock is taken, which keeps a large copy out of the locked part.
  std::string copy = bytes;
  std::lock_guard lk(mu_);
  if (dir_.empty()) {
    mem_[id] = std::move(copy);
    return base::Ok();
  }
  // Done on each write, so the folder need not exist before the first pause.
  if (auto s = base::MkdirAll(dir_, kDirMode); !s) return s;
  // A later pause of the same run replaces the file whole: a crash mid-write keeps the old one.
  base::AtomicOptions opt;
  opt.dirMode = kDirMode;
  return base::WriteAtomic(dir_ / id, copy, kFileMode, opt);
}

base::Status Store::Delete(const base::Context&, const std::string& id) {
  if (id.empty()) return base::Ok();
  if (auto s = store::checkID(id); !s) return s;
  std::lock_guard lk(mu_);
  if (dir_.empty()) {
    mem_.erase(id);
    return base::Ok();
  }
  auto p = dir_ / id;
  // A file that is already gone counts as deleted, so Delete can be repeated.
  if (std::remove(p.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", p.string(), errno));
  return base::Ok();
}

}  // namespace pauses
