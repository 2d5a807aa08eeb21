#pragma once
// Artifacts: the files bots make for the user (documents, generated pictures and videos,
// screenshots), one folder per bot for its direct conversation and one per group conversation.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace store {

struct Artifact {
  std::string Name;
  std::string Kind;

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

inline constexpr std::string_view kArtifactBadNameText = "这个产物名称不能使用。";
inline constexpr std::string_view kArtifactNoFolderText = "没有产物目录。";
inline constexpr std::string_view kArtifactMissingText = "没有这份产物。";
inline constexpr std::string_view kArtifactEmptyText = "没有可写入的内容。";
inline constexpr std::string_view kArtifactTooLongText = "这份产物太长。";
inline constexpr std::string_view kArtifactTooBigText = "这份产物太大。";
inline constexpr std::string_view kArtifactWriteFailedText = "没能写入这份产物。";

inline constexpr size_t kArtifactTextLimit = 20000;           // bytes of a text artifact
inline constexpr size_t kArtifactImageLimit = 8 * 1024 * 1024;  // pictures and screenshots
inline constexpr size_t kArtifactVideoLimit = 64 * 1024 * 1024;

// bots/<id>/artifacts, threads/<id>/artifacts, bots/<id>/chrome-profile; nothing is created.
base::Result<std::filesystem::path> BotArtifactDir(const std::filesystem::path& root, std::string_view botID);
base::Result<std::filesystem::path> ThreadArtifactDir(const std::filesystem::path& root, std::string_view threadID);
base::Result<std::filesystem::path> BotChromeProfile(const std::filesystem::path& root, std::string_view botID);

// "文档", "图片", "视频", "演示文稿" or "文件", by the name's extension.
std::string ArtifactKind(std::string_view name);

// The files of a folder, sorted by name; a missing folder lists as empty. Sub-folders, hidden
// and unsafe names, and links leading out of the folder are left out.
base::Result<std::vector<Artifact>> ListArtifacts(const std::filesystem::path& folder);

// The text of an artifact (the first 20,000 bytes and "…" when longer), or a sentence naming its
// kind when it is not text.
base::Result<std::string> ReadArtifact(const std::filesystem::path& folder, std::string_view name);

base::Status WriteArtifact(const std::filesystem::path& folder, std::string_view name, std::string_view text);
base::Status WriteBinaryArtifact(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);
base::Status WriteVideoArtifact(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

bool safeArtifactName(std::string_view name);

}  // namespace store
