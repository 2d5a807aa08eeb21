#pragma once
// Memory notes of bots (bots/<bot id>/memory.md) and groups (threads/<thread id>/memory.md).
//
// memory.md holds the notes in ascending id order, each as "# <id>", an empty line, the content
// and a line feed, sections separated by one empty line. A content line that would read as a
// heading ("# 3") is written with a backslash before it ("\# 3"), and one backslash is taken off
// such lines on reading, so a note never splits into two. The older layout kept one file
// bots/<bot id>/memory/<id>.md per note; it is folded into memory.md when met.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace store {

inline constexpr std::string_view kNoMemoryText = "没有这条记忆。";
inline constexpr std::string_view kNothingToRememberText = "没有可记住的内容。";

// Note ids share the folder-wide counter with transcript lines; keeping them at most 2^53 leaves
// that counter room to grow (and exact in a JSON number).
inline constexpr int64_t kMaxNoteID = int64_t{1} << 53;

struct Note {
  int64_t ID = 0;
  std::string Content;

  friend bool operator==(const Note&, const Note&) = default;
};

// Adds a bot note or replaces the content of the note with that id; folds the older layout.
base::Status SaveMemory(const std::filesystem::path& root, std::string_view botID, int64_t noteID,
                        std::string_view content);
// Drops every bot note with that id (an unknown id is no fault); folds the older layout.
base::Status DeleteMemory(const std::filesystem::path& root, std::string_view botID, int64_t noteID);
// Adds or replaces a group note; the thread folder must exist and the content must not be blank.
base::Status SaveThreadMemory(const std::filesystem::path& root, std::string_view threadID, int64_t noteID,
                              std::string_view content);
// Drops every group note with that id.
base::Status DeleteThreadMemory(const std::filesystem::path& root, std::string_view threadID, int64_t noteID);

// A bot's notes: memory.md merged with the older memory/ folder (memory.md wins). rel is the bot
// folder relative to the data folder ("bots/<id>"), for the read error of memory.md.
base::Result<std::vector<Note>> loadBotNotes(const std::filesystem::path& botDir, std::string_view rel);
// Writes a bot's merged notes into memory.md and removes the older memory/ folder, if there is one.
base::Status foldMemory(const std::filesystem::path& botDir, std::string_view rel);
// The notes of one memory.md; a missing file gives none; read errors are returned unchanged.
base::Result<std::vector<Note>> loadMemoryFile(const std::filesystem::path& path);

// ---- Building blocks -------------------------------------------------------------------------

// The notes of the text of one memory.md.
std::vector<Note> parseMemory(std::string_view text);
// The text of memory.md for notes (sorted by id).
std::string formatMemory(const std::vector<Note>& notes);
// Writes folder/memory.md atomically, or deletes it when there are no notes.
base::Status writeMemory(const std::filesystem::path& folder, const std::vector<Note>& notes);
// Removes the bot folder's older memory/ folder with everything in it; missing is no fault.
base::Status removeMemoryDir(const std::filesystem::path& botDir);
// The note id of a heading line "# <digits>" (1 to 2^53, leading zeros allowed, nothing else).
std::optional<int64_t> memoryHeading(std::string_view line);
// One note per id, sorted; where both have an id, the note of primary wins.
std::vector<Note> mergeNotes(const std::vector<Note>& primary, const std::vector<Note>& older);
// The notes of the older per-note folder ("<id>.md" files); a missing folder gives none.
base::Result<std::vector<Note>> loadNotes(const std::filesystem::path& folder);

}  // namespace store
