#pragma once
// A bot's workspace: the folders its file and command tools may touch (its own folder under the
// data folder and a conversation's shared folder), listing and reading them as numbered text,
// writing files, and running shell commands there. Every error is a sentence for the model.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace store {

inline constexpr size_t kWorkspaceWriteLimit = 200000;  // bytes of content
inline constexpr size_t kWorkspaceReadLimit = 200000;   // bytes read of a file
inline constexpr int kWorkspaceDefaultLines = 400;
inline constexpr int kWorkspaceMaxLines = 800;
inline constexpr size_t kWorkspaceListLimit = 200;  // entries shown of a folder
inline constexpr size_t kCommandOutputLimit = 30000;  // standard output and error together

// Time limits of a command. Tests shorten them; the program never changes them.
struct CommandTimes {
  std::chrono::milliseconds defaultLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds maxLimit{std::chrono::seconds(120)};
};
inline CommandTimes commandTimes;

inline constexpr std::string_view kNoWorkspaceText = "还没有工作区。";
inline constexpr std::string_view kRootNotAbsoluteText = "工作区要写绝对路径。";
inline constexpr std::string_view kRootMissingText = "工作区不存在。";
inline constexpr std::string_view kRootUnreadableText = "工作区无法读取。";
inline constexpr std::string_view kRootNotFolderText = "工作区要是一个目录。";
inline constexpr std::string_view kRootInConfigText = "工作区不能放在配置目录里。";
inline constexpr std::string_view kNoPathText = "要写路径。";
inline constexpr std::string_view kPathMissingText = "没有这个路径。";
inline constexpr std::string_view kConfigPathText = "不能碰配置目录。";
inline constexpr std::string_view kOutsideText = "这个路径不在工作区里。";
inline constexpr std::string_view kBrowserProfileText = "不能读取浏览器配置。";
inline constexpr std::string_view kPathUnreadableText = "没有读到这个路径。";
inline constexpr std::string_view kListFailedText = "没有列出这个目录。";
inline constexpr std::string_view kFileUnreadableText = "没有读到这个文件。";
inline constexpr std::string_view kBinaryFileText = "这是二进制文件，不能按文本打开。";
inline constexpr std::string_view kNotUTF8Text = "这份文件不是 UTF-8 文本，不能按文本打开。";
inline constexpr std::string_view kEmptyFileText = "这份文件是空的。";
inline constexpr std::string_view kNoMoreText = "没有更多内容。";
inline constexpr std::string_view kFileTooLongText = "这份文件太长。";
inline constexpr std::string_view kIsFolderText = "这是目录，不能当作文件写入。";
inline constexpr std::string_view kMkdirFailedText = "不能创建这个目录。";
inline constexpr std::string_view kWriteFailedText = "没能写入这个文件。";
inline constexpr std::string_view kNoCommandText = "要写命令。";

// bots/<id>/workspace, created with missing levels (mode 0700).
base::Result<std::filesystem::path> EnsureBotWorkspace(const std::filesystem::path& root, std::string_view botID);

// The usable roots in the given order: absolute, cleaned, without links, existing folders, each
// once, and none holding or inside the data folder (but inside a bot's workspace).
base::Result<std::vector<std::string>> OpenRoots(const std::filesystem::path& root,
                                                 const std::vector<std::string>& roots);

// Lists a folder, or reads a text file as numbered lines from firstLine (1-based; 0 or less means
// 1), lineCount lines (0 or less means 400, at most 800).
base::Result<std::string> ReadWorkspace(const std::filesystem::path& root, const std::vector<std::string>& roots,
                                        std::string_view path, int firstLine, int lineCount);

// Writes a text file in place, creating missing folders (0755) and the file (0644).
base::Status WriteWorkspace(const std::filesystem::path& root, const std::vector<std::string>& roots,
                            std::string_view path, std::string_view content);

// Runs the command with /bin/sh -c in the first root; the text holds its output and how it
// ended. Only a blank command, unusable roots and the end of ctx are errors: when ctx ends, the
// command's whole process group is killed and ctx's error returned. env, when given, is the
// command's whole environment ("NAME=value"); otherwise it gets the process's.
base::Result<std::string> RunWorkspace(const base::Context& ctx, const std::filesystem::path& root,
                                       const std::vector<std::string>& roots,
                                       std::string_view command, std::chrono::milliseconds timeLimit,
                                       const std::vector<std::string>* env = nullptr);

// The output collector of one command: keeps the first max bytes and notes that more came.
class capBuffer {
 public:
  explicit capBuffer(size_t max) : max(max) {}
  // Always reports every byte as written, so the command's output never fails.
  size_t Write(std::string_view bytes);
  std::string String() const;
  bool Cut() const;

 private:
  mutable std::mutex mu;
  std::string buf;
  size_t max;
  bool cut = false;
};

}  // namespace store
