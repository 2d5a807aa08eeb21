#pragma once
// Chat images: pictures the user attached ("image-N") or the image tool made ("gen-N"), kept as
// threads/<thread id>/chats/<chat id>/images/<name> and named in transcript lines.
//
// Names are bare file names matching ^(image|gen)-([0-9]{1,9})\.(png|jpg|jpeg|webp)$; the number
// is the name's index, counted per chat and prefix from 1 and never reused downwards.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace store {

inline constexpr std::string_view kBadImageNameText = "图片文件名不正确。";
inline constexpr std::string_view kNoImageText = "没有可写入的图片。";
// Images read for a turn are at most this long.
inline constexpr size_t kMaxChatImageBytes = size_t{32} << 20;
// How many names past the highest index the next-name search tries.
inline constexpr int kNextNameTries = 10000;

// A non-empty bare name matching the image pattern; else "图片文件名不正确。".
base::Status ValidImageName(std::string_view name);
// <root>/threads/<thread>/chats/<chat>/images/<name> after the checks; creates nothing.
base::Result<std::filesystem::path> ChatImagePath(const std::filesystem::path& root, std::string_view threadID,
                                                  std::string_view chatID, std::string_view name);
// Writes the bytes in place with mode 0600 (folder 0700), replacing a file of that name.
base::Status SaveChatImage(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID,
                           std::string_view name, std::string_view bytes);
// The image's bytes; an empty file or one over 32 MiB gives "没有可写入的图片。".
base::Result<std::string> ReadChatImage(const std::filesystem::path& root, std::string_view threadID,
                                        std::string_view chatID, std::string_view name);
// Deletes the image; a missing file is no fault.
base::Status RemoveChatImage(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID,
                             std::string_view name);
// The next free name for prefix ("image" or "gen") and extension (".png", ".jpg", ".jpeg",
// ".webp"): one past the highest index of that prefix among the folder's names and reserved, the
// first that is neither taken nor on disk.
base::Result<std::string> NextImageName(const std::filesystem::path& root, std::string_view threadID,
                                        std::string_view chatID, std::string_view prefix, std::string_view extension,
                                        const std::vector<std::string>& reserved);

// The images/ folder of a chat after the checks.
base::Result<std::filesystem::path> chatImageDir(const std::filesystem::path& root, std::string_view threadID,
                                                 std::string_view chatID);
// The index of an image name of prefix; -1 when the name has none.
long imageIndex(std::string_view name, std::string_view prefix);

namespace detail {
// Shared by images and videos: the first free "<prefix>-<n><extension>" past the highest index
// (index(name) < 0: no index), or badName when none is free or valid.
base::Result<std::string> nextMediaName(const std::filesystem::path& dir, std::string_view prefix,
                                        std::string_view extension, const std::vector<std::string>& reserved,
                                        long (*index)(std::string_view name), base::Status (*valid)(std::string_view),
                                        std::string_view badName);
// Writes bytes in place with mode 0600 into dir (created 0700).
base::Status saveMedia(const std::filesystem::path& dir, const std::filesystem::path& path, std::string_view bytes);
// Deletes path; missing is no fault.
base::Status removeMedia(const std::filesystem::path& path);
// The digits after "-" up to the first ".", as a number.
long mediaIndex(std::string_view name);
}  // namespace detail

}  // namespace store
