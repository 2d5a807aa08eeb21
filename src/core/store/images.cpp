/*
 * Keeps a chat's pictures as plain files and picks their names. Saving, reading and removing go
 * through ChatImagePath, which checks the root, both ids and the name before they become parts of
 * a path. Naming lists the folder, finds the highest number in use and tries upwards from there.
 * It creates nothing, so names handed out but not yet saved must come back in through reserved.
 * The detail helpers get the naming rules as function pointers, which leaves them free of image
 * specifics.
 */
#include "store/images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/files.h"
#include "store/disk.h"
#include "store/patterns.h"

namespace store {
namespace fs = std::filesystem;

namespace detail {

// For "image-12.png" the dash is at 5 and the dot at 8, so the digits between them give 12;
// "image-.png" has none there and gives -1. Callers must bound the number of digits, as imageIndex
// does by validating the name first (nine at most).
long mediaIndex(std::string_view name) {
  size_t dash = name.find('-');
  size_t dot = name.find('.');
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot <= dash + 1) return -1;
  long v = 0;
  for (char c : name.substr(dash + 1, dot - dash - 1)) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One count serves all extensions of a prefix: with image-3.png on disk and image-5.jpg reserved,
// the next ".webp" name is image-6.webp. Gaps below the highest number are not filled.
base::Result<std::string> nextMediaName(const fs::path& dir, std::string_view prefix, std::string_view extension,
                                        const std::vector<std::string>& reserved, long (*index)(std::string_view),
                                        base::Status (*valid)(std::string_view), std::string_view badName) {
  std::set<std::string, std::less<>> taken(reserved.begin(), reserved.end());
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") taken.emplace(n);
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    // A missing folder only means that nothing was saved yet, and the search goes on with reserved
    // alone. Other failures must stop it, because names that could not be listed might be handed
    // out again.
    return base::Fail(base::ErrnoError("open", dir.string(), errno));
  }
  // Starting from 0 makes the first number 1 and lets names without an index (-1) drop out of the
  // maximum.
  long highest = 0;
  for (const auto& n : taken) highest = std::max(highest, index(n));
  for (long i = highest + 1; i <= highest + kNextNameTries; ++i) {
    std::string name = std::string(prefix) + "-" + std::to_string(i) + std::string(extension);
    // Past nine digits no name is valid any more: never hand out one that cannot be saved.
    if (!valid(name)) break;
    if (taken.count(name)) continue;
    // A file may have appeared since the folder was listed, so the disk is asked again about this
    // one name.
    struct stat st;
    if (::stat((dir / name).c_str(), &st) != 0) return name;
  }
  return base::Fail(std::string(badName), base::ErrorKind::Invalid);
}

base::Status saveMedia(const fs::path& dir, const fs::path& path, std::string_view bytes) {
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  return base::WriteFileInPlace(path, bytes, 0600);
}

base::Status removeMedia(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", path.string(), errno));
  return base::Ok();
}

}  // namespace detail

namespace {

base::Status badImageName() { return base::Fail(std::string(kBadImageNameText), base::ErrorKind::Invalid); }

}  // namespace

// PartialMatch would accept the pattern anywhere inside the name, so matching the whole name
// depends on the pattern's own ^ and $.
base::Status ValidImageName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      !re2::RE2::PartialMatch(name, imageNamePattern()))
    return badImageName();
  return base::Ok();
}

// The length test must come before name[prefix.size()] is read. "image-7.png" has index 7 for
// "image" but -1 for "gen", so the two prefixes are counted apart.
long imageIndex(std::string_view name, std::string_view prefix) {
  if (!ValidImageName(name) || name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
      name[prefix.size()] != '-')
    return -1;
  return detail::mediaIndex(name);
}

base::Result<fs::path> chatImageDir(const fs::path& root, std::string_view threadID, std::string_view chatID) {
  if (auto s = checkRoot(root); !s) return base::Fail(s.error());
  if (auto s = checkID(threadID); !s) return base::Fail(s.error());
  if (auto s = checkID(chatID); !s) return base::Fail(s.error());
  return root / "threads" / std::string(threadID) / "chats" / std::string(chatID) / "images";
}

base::Result<fs::path> ChatImagePath(const fs::path& root, std::string_view threadID, std::string_view chatID,
                                     std::string_view name) {
  auto dir = chatImageDir(root, threadID, chatID);
  if (!dir) return dir;
  if (auto s = ValidImageName(name); !s) return base::Fail(s.error());
  return *dir / std::string(name);
}

base::Status SaveChatImage(const fs::path& root, std::string_view threadID, std::string_view chatID,
                           std::string_view name, std::string_view bytes) {
  auto path = ChatImagePath(root, threadID, chatID, name);
  if (!path) return base::Fail(path.error());
  // Refused here because ReadChatImage treats an empty file as no image.
  if (bytes.empty()) return base::Fail(std::string(kNoImageText));
  return detail::saveMedia(path->parent_path(), *path, bytes);
}

base::Result<std::string> ReadChatImage(const fs::path& root, std::string_view threadID, std::string_view chatID,
                                        std::string_view name) {
  auto path = ChatImagePath(root, threadID, chatID, name);
  if (!path) return base::Fail(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path->string(), errno));
  // One byte past the limit tells an over-long file from one of exactly the limit.
  std::string out;
  // Each round asks for at most 1 MiB. With full reads, a file at or over the limit takes 32
  // rounds to reach 32 MiB, and the next asks for the single extra byte.
  size_t want = kMaxChatImageBytes + 1;
  while (out.size() < want) {
    size_t have = out.size();
    size_t step = std::min<size_t>(want - have, 1 << 20);
    out.resize(have + step);
    ssize_t n = ::read(fd, out.data() + have, step);
    if (n < 0 && errno == EINTR) {
      // Takes back the bytes that resize just added; left in, they would count as image data.
      out.resize(have);
      continue;
    }
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read", path->string(), e));
    }
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  if (out.empty() || out.size() > kMaxChatImageBytes) return base::Fail(std::string(kNoImageText));
  return out;
}

base::Status RemoveChatImage(const fs::path& root, std::string_view threadID, std::string_view chatID,
                             std::string_view name) {
  auto path = ChatImagePath(root, threadID, chatID, name);
  if (!path) return base::Fail(path.error());
  return detail::removeMedia(*path);
}

base::Result<std::string> NextImageName(const fs::path& root, std::string_view threadID, std::string_view chatID,
                                        std::string_view prefix, std::string_view extension,
                                        const std::vector<std::string>& reserved) {
  // The choice of index function below treats whatever is not "image" as "gen", so other prefixes
  // have to be turned away before it.
  if ((prefix != "image" && prefix != "gen") ||
      (extension != ".png" && extension != ".jpg" && extension != ".jpeg" && extension != ".webp"))
    return base::Fail(std::string(kBadImageNameText), base::ErrorKind::Invalid);
  auto dir = chatImageDir(root, threadID, chatID);
  if (!dir) return base::Fail(dir.error());
  // The index function must know the prefix; the two prefixes get one function each.
  long (*index)(std::string_view) = prefix == "image" ? +[](std::string_view n) { return imageIndex(n, "image"); }
                                                      : +[](std::string_view n) { return imageIndex(n, "gen"); };
  return detail::nextMediaName(*dir, prefix, extension, reserved, index, &ValidImageName, kBadImageNameText);
}

}  // namespace store
