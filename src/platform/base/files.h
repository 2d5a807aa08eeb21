#pragma once
// File helpers shared by every record writer and reader.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

namespace fs = std::filesystem;

struct AtomicOptions {
  std::string tempPrefix = ".tmp-";  // temporary file name: prefix + random + suffix
  std::string tempSuffix;
  mode_t dirMode = 0700;  // for missing parent folders
};

// Replaces path with bytes in one rename: the parent folders are created, a temporary file is
// created exclusively beside the target with the wanted mode from its first byte, written,
// flushed to disk, renamed over the target, and the folder is flushed. Every failure removes the
// temporary file and leaves the target as it was.
Status WriteAtomic(const fs::path& path, std::string_view bytes, mode_t mode, const AtomicOptions& opt = {});

// The whole file.
Result<std::string> ReadFile(const fs::path& path);
// The whole file without one final newline.
Result<std::string> ReadText(const fs::path& path);
// The path exists and is not a folder (any failure to examine it counts as not existing).
bool FileExists(const fs::path& path);
// The path is a folder (links followed).
bool DirExists(const fs::path& path);

// Creates path and missing parents with mode (the umask still applies to none: mode is set).
Status MkdirAll(const fs::path& path, mode_t mode);

// Names of the entries of a folder that are folders (and, when follow is set, links or other
// entries whose target is a folder), without names starting with ".", sorted byte-wise.
// A missing folder gives an empty list.
Result<std::vector<std::string>> ListFolderNames(const fs::path& dir, bool follow);

// Appends one whole record as a single write on an O_APPEND descriptor, so concurrent appends
// and crashes never interleave or split lines written by this process.
Status AppendLine(const fs::path& path, std::string_view bytes, mode_t mode);

// Writes a file in place (create or truncate) with the mode set from its first byte.
Status WriteFileInPlace(const fs::path& path, std::string_view bytes, mode_t mode);

}  // namespace base
