/*
 * Removes one conversation folder under threads/, checking the root and the ID before a path is
 * built from them.
 */
#include "store/discard.h"

#include "base/files.h"
#include "store/disk.h"

namespace store {

base::Status DiscardThread(const std::filesystem::path& root, std::string_view threadID) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(threadID); !s) return s;
  return base::RemoveAll(root / "threads" / std::string(threadID));
}

}  // namespace store
