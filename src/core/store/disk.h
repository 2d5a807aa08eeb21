#pragma once
// The rules every record file of the data folder follows: the root and folder-name checks, the
// read error of a broken file, the JSON writer and reader, atomic replacement, the plain-text
// reader and the folder lister.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace store {

namespace fs = std::filesystem;
using base::Error;
using base::Json;
using base::Result;
using base::Status;

inline constexpr std::string_view kNoRootText = "还没有配置目录。";
inline constexpr std::string_view kBadIDText = "这个标识不能当作文件夹名称。";
inline constexpr std::string_view kNoFreeIDText = "没能分配编号。";
inline constexpr std::string_view kBrokenSuffix = " 无法读取。";

// Hidden names (every listing skips names beginning with ".") of folders being built whole before
// they are renamed into place, and of entries moved aside before they are removed. A crash can
// leave either behind; preparation sweeps them.
inline constexpr std::string_view kBuildingPrefix = ".new-";
inline constexpr std::string_view kRemovingPrefix = ".old-";
// The name prefix of the temporary files of atomic replacements.
inline constexpr std::string_view kTempPrefix = ".tmp-";
// What a crash left under those names in the folders of records: bots/, threads/, each thread's
// chats/ and private/; and the temporary files of killed atomic replacements in the folders whose
// records are replaced that way (the data folder, each bot, thread and chat folder, pauses/ and
// pauses/cp/). Returns the first failure to list or remove.
Status sweepLeftovers(const fs::path& root);

// "还没有配置目录。" for the empty root (a root of blanks passes).
Status checkRoot(const fs::path& root);
// Usable as one folder name: not empty, "." or "..", no surrounding Unicode white space, no
// NUL, "/" or "\".
Status checkID(std::string_view id);
// "<relative path> 无法读取。" (forward slashes).
Error broken(std::string_view rel);
// broken() of path relative to root.
Error brokenAt(const fs::path& root, const fs::path& path);

// The encoding alone, without a final newline; indent < 0 gives the one-line form.
std::string marshalUTF8(const Json& value, int indent = -1);
// Two-space indentation, a final newline, atomic replacement with mode 0644.
Status writeJSON(const fs::path& path, const Json& value);
Status writeAtomic(const fs::path& path, std::string_view bytes, mode_t mode);
Result<std::string> readText(const fs::path& path);
bool fileExists(const fs::path& path);

// Decodes the whole file into dest with the lenient rules (see base/json.h).
template <class T>
Status readJSON(const fs::path& path, T& dest) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  return base::DecodeText(*text, dest);
}

// Sorted names of the folders in dir (see the lister rules); a name failing checkID fails the
// whole listing.
Result<std::vector<std::string>> collectDirs(const fs::path& dir, bool followLinks);
inline Result<std::vector<std::string>> listDirs(const fs::path& dir) { return collectDirs(dir, false); }

// The joined parts name an existing folder; false without parts or with an empty first part.
bool dirExists(std::initializer_list<fs::path> parts);

}  // namespace store
