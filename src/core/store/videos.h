#pragma once
// Chat videos made by the video tool: threads/<thread id>/chats/<chat id>/videos/vid-N.mp4 or
// .webm, named in transcript lines. There is no reader: the views open videos by path.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace store {

inline constexpr std::string_view kBadVideoNameText = "视频文件名不正确。";
inline constexpr std::string_view kNoVideoText = "没有可写入的视频。";
inline constexpr size_t kMaxChatVideoBytes = size_t{64} << 20;

// A non-empty bare name matching ^vid-([0-9]{1,9})\.(mp4|webm)$; else "视频文件名不正确。".
base::Status ValidVideoName(std::string_view name);
// <root>/threads/<thread>/chats/<chat>/videos/<name> after the checks; creates nothing.
base::Result<std::filesystem::path> ChatVideoPath(const std::filesystem::path& root, std::string_view threadID,
                                                  std::string_view chatID, std::string_view name);
// 1 byte to 64 MiB, written in place with mode 0600 (folder 0700); else "没有可写入的视频。".
base::Status SaveChatVideo(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID,
                           std::string_view name, std::string_view bytes);
// Deletes the video; a missing file is no fault.
base::Status RemoveChatVideo(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID,
                             std::string_view name);
// The next free "vid-" name for extension ".mp4" or ".webm".
base::Result<std::string> NextVideoName(const std::filesystem::path& root, std::string_view threadID,
                                        std::string_view chatID, std::string_view extension,
                                        const std::vector<std::string>& reserved);

// The videos/ folder of a chat after the checks.
base::Result<std::filesystem::path> chatVideoDir(const std::filesystem::path& root, std::string_view threadID,
                                                 std::string_view chatID);
// The index of a video name; -1 when the name has none.
long videoIndex(std::string_view name);

}  // namespace store
