#pragma once
// File helpers shared by every record writer and reader.
#include <sys/types.h>

#include <filesystem>
#include <functional>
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

// As WriteAtomic, with the content handed over in pieces: fill calls put with each piece in order,
// so a long content is never held whole. A failure of fill (returned as is) or of put leaves the
// target as it was and no temporary file behind.
using PutBytes = std::function<Status(std::string_view piece)>;
Status WriteAtomicPieces(const fs::path& path, mode_t mode, const std::function<Status(const PutBytes& put)>& fill,
                         const AtomicOptions& opt = {});

// As WriteAtomic, for the entry name of an open folder (opened for reading, not O_PATH): the
// temporary file and the rename stay inside that folder, wherever its path leads by now. shown is
// the target's path, for errors and the step hook.
Status WriteAtomicIn(int dirFd, std::string_view name, std::string_view bytes, mode_t mode, const fs::path& shown);

// Runs work(0) .. work(n-1) on up to `most` threads, the caller's among them (fewer when no more
// can be started): for many small jobs that do not wait on each other, such as the files of a
// batch created, read, flushed or renamed, or the folders of a data folder read. work must not
// throw.
void SideBySide(size_t n, const std::function<void(size_t)>& work, size_t most = 16);

// Many files replaced as WriteAtomic replaces one, for the cost of a few flushes rather than two
// per file: every temporary file is written, all are flushed to disk together, then each is
// renamed over its target. The folders are not flushed: after a crash or a power loss each target
// holds its old or its new content, and a rename that was lost reads as a write not yet made, so
// use it only where such a write is made again (or not missed). One result per file, in order.
struct AtomicFile {
  fs::path path;
  std::string bytes;
};
// gate, when given, is called for each flushed file in place of its rename with what renames it:
// it may hold a lock around that, or leave the target alone and return why.
using RenameGate = std::function<Status(size_t index, const std::function<Status()>& rename)>;
std::vector<Status> WriteAtomicMany(const std::vector<AtomicFile>& files, mode_t mode, const RenameGate& gate = nullptr);

// The whole file.
Result<std::string> ReadFile(const fs::path& path);
// The whole content of an open file; shown is its path, for errors.
Result<std::string> ReadAll(int fd, const fs::path& shown);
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
// A missing folder gives an empty list. A failure to read the folder or to examine one of its
// entries is returned: a partial list is never handed out as if it were complete.
Result<std::vector<std::string>> ListFolderNames(const fs::path& dir, bool follow);

// Before every append, under the file's lock: repairs what an earlier writer may have left at its
// end and returns the bytes to put before the record. Gets the open descriptor (readable) and the
// size. It runs every time because a torn tail can appear at any point of a run (a write that the
// file system took only in part, another process's write), not only before our first append.
using AppendRepair = std::function<Result<std::string>(int fd, off_t size)>;

// Appends one whole record as a single write on an O_APPEND descriptor. Appends of this process
// to one file are serialised by a lock per file, so a repair never sees another thread's record
// half-written, and concurrent appends and crashes never interleave or split lines written by
// this process. The file is created with mode; an existing file loses permission bits that mode
// does not have.
Status AppendLine(const fs::path& path, std::string_view bytes, mode_t mode, const AppendRepair& repair = nullptr);

// Writes a file in place (create or truncate) with the mode set from its first byte.
Status WriteFileInPlace(const fs::path& path, std::string_view bytes, mode_t mode);

// Creates path with bytes only when nothing of that name exists, atomically: the content is
// written and flushed beside it and linked into place, so the name never holds a partial file.
// An existing entry is left alone (no error); created reports which happened.
Status WriteNew(const fs::path& path, std::string_view bytes, mode_t mode, bool* created = nullptr);

// rename(2).
Status Rename(const fs::path& from, const fs::path& to);
// Removes path with everything under it, never following links; a missing path is no error.
Status RemoveAll(const fs::path& path);

// ---- Fault injection for crash and error tests -------------------------------------------------

// When set, called before each step of this layer that changes the file system ("mkdir",
// "create", "write", "link", "rename", "remove", "truncate", "append") and before a folder is
// read ("readdir"). A non-zero result fails the step with that errno; a crash test ends the
// process inside the hook. Not for production use.
using FileStepHook = int (*)(const char* step, const char* path);
void SetFileStepHook(FileStepHook hook);

}  // namespace base
