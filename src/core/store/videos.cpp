/*
 * Names, locates, saves and removes the video files of a chat. Paths are built in two steps:
 * chatVideoDir checks the root and both ids, then ChatVideoPath checks the file name, and saving
 * and removing start from its result. The disk work and the numbering are left to the detail
 * helpers, which get the prefix, name check and message for videos from here.
 */
#include "store/videos.h"

#include "store/disk.h"
#include "store/images.h"
#include "store/patterns.h"

namespace store {
namespace fs = std::filesystem;

base::Status ValidVideoName(std::string_view name) {
  // PartialMatch covers the whole name only because the pattern is anchored at both ends; without
  // that, "a-vid-1.mp4.txt" would pass.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      !re2::RE2::PartialMatch(name, videoNamePattern()))
    return base::Fail(std::string(kBadVideoNameText), base::ErrorKind::Invalid);
  return base::Ok();
}

long videoIndex(std::string_view name) {
  // mediaIndex is given checked names only.
  if (!ValidVideoName(name)) return -1;
  return detail::mediaIndex(name);
}

base::Result<fs::path> chatVideoDir(const fs::path& root, std::string_view threadID, std::string_view chatID) {
  if (auto s = checkRoot(root); !s) return base::Fail(s.error());
  if (auto s = checkID(threadID); !s) return base::Fail(s.error());
  if (auto s = checkID(chatID); !s) return base::Fail(s.error());
  return root / "threads" / std::string(threadID) / "chats" / std::string(chatID) / "videos";
}

base::Result<fs::path> ChatVideoPath(const fs::path& root, std::string_view threadID, std::string_view chatID,
                                     std::string_view name) {
  // A bad root or id is reported ahead of a bad name.
  auto dir = chatVideoDir(root, threadID, chatID);
  if (!dir) return dir;
  if (auto s = ValidVideoName(name); !s) return base::Fail(s.error());
  return *dir / std::string(name);
}

base::Status SaveChatVideo(const fs::path& root, std::string_view threadID, std::string_view chatID,
                           std::string_view name, std::string_view bytes) {
  auto path = ChatVideoPath(root, threadID, chatID, name);
  if (!path) return base::Fail(path.error());
  // Checked before saveMedia, so refused bytes write nothing; exactly 64 MiB still passes.
  if (bytes.empty() || bytes.size() > kMaxChatVideoBytes) return base::Fail(std::string(kNoVideoText));
  return detail::saveMedia(path->parent_path(), *path, bytes);
}

base::Status RemoveChatVideo(const fs::path& root, std::string_view threadID, std::string_view chatID,
                             std::string_view name) {
  auto path = ChatVideoPath(root, threadID, chatID, name);
  if (!path) return base::Fail(path.error());
  return detail::removeMedia(*path);
}

base::Result<std::string> NextVideoName(const fs::path& root, std::string_view threadID, std::string_view chatID,
                                        std::string_view extension, const std::vector<std::string>& reserved) {
  // The match is exact, with the dot and in lower case: "mp4" and ".MP4" are refused.
  if (extension != ".mp4" && extension != ".webm")
    return base::Fail(std::string(kBadVideoNameText), base::ErrorKind::Invalid);
  auto dir = chatVideoDir(root, threadID, chatID);
  if (!dir) return base::Fail(dir.error());
  return detail::nextMediaName(*dir, "vid", extension, reserved, &videoIndex, &ValidVideoName, kBadVideoNameText);
}

}  // namespace store
