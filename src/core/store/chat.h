#pragma once
// Conversations on disk: threads, their chats and the chats' transcripts.
//
//   threads/<thread id>/thread.json                       the thread record (threadFile)
//   threads/<thread id>/chats/<chat id>/chat.json         the chat record (Chat)
//   threads/<thread id>/chats/<chat id>/transcript.jsonl  one Line per text line
//   threads/<thread id>/transcript.jsonl                  older layout, converted when met
//
// Every operation takes the data folder first, checks it and the ids before anything else, and
// reads and writes the files afresh (no state, no locks: the workbench calls these on its
// interface thread). Record files are replaced atomically; transcripts grow by whole appended
// lines and are rewritten only through an atomic replacement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/memory.h"
#include "store/rare_list.h"
#include "store/text.h"

namespace store {

inline constexpr std::string_view kNewChatTitle = "新对话";
inline constexpr std::string_view kFallbackNotePrefix = "本轮用了备用模型 ";
inline constexpr std::string_view kAtLeastOneChatText = "至少要留一轮对话。";
inline constexpr std::string_view kActiveChatText = "不能删除当前对话。";
inline constexpr std::string_view kChatHasLinesText = "这轮对话已经有发言。";
inline constexpr std::string_view kBadReadText = "已读位置不对。";
inline constexpr std::string_view kChatWrittenMeanwhileText = "这段聊天刚刚改过，已读位置下次再写。";
inline constexpr std::string_view kNoLineText = "没有可写入的发言。";
inline constexpr std::string_view kNoChatText = "这间聊天还没有对话。";
inline constexpr std::string_view kBadKindText = "会话类型无法写入。";
inline constexpr std::string_view kLineTooLongText = "这条发言太长，无法写入。";

// The highest line id a transcript may hold: beyond it the folder-wide counter could wrap and ids
// stop being exact in a JSON number, so a line with a larger id makes its transcript unreadable.
inline constexpr int64_t kMaxLineID = int64_t{1} << 53;

// Longest encoded transcript record a writer accepts (the reader's cap is far above it).
inline constexpr size_t kMaxLineRecordBytes = size_t{16} << 20;
// Titles made from a message keep this many code points before "…".
inline constexpr size_t kChatTitleLength = 24;

// One transcript entry. The long texts are Texts: lines read from one transcript lay them into
// shared blocks, and copies of a line share them.
struct Line {
  int64_t ID = 0;                   // "id": from the folder-wide counter (taken as given)
  base::Time At;                    // "at"
  Text Author;                      // "author": "you" or a bot id
  Text Content;                     // "content"
  Text Reasoning;                   // "reasoning", omitted when empty
  Text Fallback;                    // "fallback", omitted when empty
  Text Model;                       // "model", omitted when empty
  RareList<std::string> Images;     // "images", omitted when empty: chat image names
  RareList<std::string> Videos;     // "videos", omitted when empty: chat video names

  friend bool operator==(const Line&, const Line&) = default;
};

// One chat of a thread: the content of chat.json, plus its lines when read.
struct Chat {
  std::string ID;                // "id" (the folder name when missing)
  std::string Title;             // "title"
  base::Time OpenedAt;           // "openedAt"
  base::Time UpdatedAt;          // "updatedAt"
  std::optional<int64_t> Read;   // "read", omitted when unset: highest line id the user has seen
  // "lateUnread", omitted when empty: ids at or below Read of lines that arrived unseen (a reply
  // whose id was reserved before lines the user then saw).
  std::vector<int64_t> LateUnread;
  std::vector<Line> Lines;       // never written to chat.json
};

// The content of thread.json.
struct threadFile {
  std::string ID;                    // "id"
  std::string Title;                 // "title"
  std::string Kind;                  // "kind": "direct" or "group"
  std::vector<std::string> Members;  // "members": "you" and bot ids; written as [] when none
  base::Time OpenedAt;               // "openedAt"
  std::string Dir;                   // "dir", omitted when empty: the conversation's shared folder
  std::string ActiveChat;            // "activeChat", omitted when empty
};

// A thread as the store hands it out (not stored as such).
struct Thread {
  std::string ID;
  std::string Title;
  std::string Kind;
  std::vector<std::string> Members;
  base::Time OpenedAt;
  std::string Dir;
  std::string ActiveChat;
  std::vector<Chat> Chats;     // each with its lines, by openedAt then id
  std::vector<Line> Lines;     // the active chat's lines (a copy; empty from Load, see there)
  std::vector<Note> Memories;  // the group's notes
};

// Records as JSON, keys in declared order (lenient reading through base::ObjectReader).
base::Json ToJSON(const Line& l);
base::Json ToJSON(const Chat& c);
base::Json ToJSON(const threadFile& t);
base::Status FromJSON(const base::Json& j, Line& l);
base::Status FromJSON(const base::Json& j, Chat& c);
base::Status FromJSON(const base::Json& j, threadFile& t);

// Decodes one transcript line (the form written to transcript.jsonl, trimmed); false when it does
// not decode. Parses straight into the record, falling back to the general reader for unusual
// shapes so both read alike.
bool decodeLine(std::string_view text, Line& out);

// A title from a message: white-space runs become one blank, outer white space goes, more than 24
// code points are cut to 24 followed by "…"; blank text gives "".
std::string ChatTitle(std::string_view text);
// "本轮用了备用模型 " and the trimmed label; "" for a blank label.
std::string FallbackNote(std::string_view label);

// Creates an empty chat in an existing thread and makes it active. A zero openedAt is now.
base::Result<Chat> CreateChat(const std::filesystem::path& root, std::string_view threadID, base::Time openedAt);
// Deletes a chat that has no lines, is not active and is not the thread's only chat.
base::Status RemoveChat(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID);
// Stores the read position and the unseen ids below it (not compared with the chat's lines);
// negative is refused.
base::Status SetChatRead(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID,
                         int64_t read, const std::vector<int64_t>& lateUnread = {});
// Stores the read positions of many chats at once (a folder opened for the first time writes one
// into every chat): each record as SetChatRead writes it, all flushed together. A crash midway
// leaves every chat with its old or its new position. It may run beside the program's other
// writes: a chat whose chat.json was written after the batch read it keeps that write (its entry
// fails with kChatWrittenMeanwhileText). One result per entry, in order.
struct ChatRead {
  std::string threadID, chatID;
  int64_t read = 0;
};
std::vector<base::Status> SetChatReads(const std::filesystem::path& root, const std::vector<ChatRead>& reads);
// Makes an existing chat the active one.
base::Status SetActiveChat(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID);
// Appends one line and brings chat.json up to date (updatedAt, the title from the first user
// line). Once the line is stored the append succeeds: a failed chat.json update after it is only
// logged, so the caller never writes the line twice.
base::Status AppendChatLine(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID,
                            const Line& line);
// Replaces a chat's whole transcript (atomically) and recomputes its title and updatedAt.
base::Status SaveChatLines(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID,
                           const std::vector<Line>& lines);
// Appends a line to the thread's active chat.
base::Status AppendLine(const std::filesystem::path& root, std::string_view threadID, const Line& line);
// Writes thread.json and makes sure the thread has a valid active chat (creating the first chat or
// converting the older layout when needed). Chats, lines and memories are not written.
base::Status SaveThread(const std::filesystem::path& root, const Thread& thread);
// Whether loadThread also copies the active chat's lines into Thread::Lines.
enum class ActiveLines { Copy, InChatOnly };
// Reads one thread folder whole: repairs the active chat, reads every chat with its lines and the
// group's notes. Used by the folder load for each folder under threads/, which keeps each line
// once (InChatOnly: the active chat in Chats holds them and Thread::Lines stays empty).
base::Result<Thread> loadThread(const std::filesystem::path& root, std::string_view threadID,
                                ActiveLines lines = ActiveLines::Copy);
// The lines of the thread's active chat as Chats holds them; none when no chat matches.
const std::vector<Line>& ActiveChatLines(const Thread& t);
// The bytes of the thread folder's chat transcripts, as they stand on disk; 0 for what cannot be
// read. Only looks: the folder load uses it to take the longest histories first.
uint64_t TranscriptBytes(const std::filesystem::path& root, std::string_view threadID);

// ---- Building blocks, also used by the folder load and tests ----------------------------------

// <root>/threads/<id> and "threads/<id>" after the root and id checks.
base::Result<std::pair<std::filesystem::path, std::string>> threadDir(const std::filesystem::path& root,
                                                                      std::string_view threadID);
// Names of the chat folders under chats/, sorted (links not followed).
base::Result<std::vector<std::string>> chatIDs(const std::filesystem::path& dir);
// A chat record for lines: times from the first and last line (else start, or now when zero), the
// title from the first user line that gives one, else "新对话".
Chat chatFromLines(std::string_view chatID, base::Time start, const std::vector<Line>& lines);
// Creates chats/<id>/ with chat.json and an empty transcript.
base::Result<Chat> writeNewChat(const std::filesystem::path& dir, std::string_view chatID, base::Time start);
base::Status setActiveChatFile(const std::filesystem::path& dir, std::string_view rel, std::string_view chatID);
// Every chat with its lines, by openedAt then id.
base::Result<std::vector<Chat>> readChats(const std::filesystem::path& dir, std::string_view rel);
// The chat with the latest updatedAt (openedAt when zero); ties go to the larger id.
base::Result<std::string> newestChat(const std::filesystem::path& dir, std::string_view rel,
                                     const std::vector<std::string>& ids);
// The active chat after conversion and repair: wanted when it exists, else the newest chat, else a
// new first chat.
base::Result<std::string> ensureChats(const std::filesystem::path& dir, std::string_view rel, base::Time openedAt,
                                      std::string_view wanted);
// Moves an older threads/<id>/transcript.jsonl into the chat "chat-1".
base::Status migrateLegacyTranscript(const std::filesystem::path& dir, std::string_view rel, base::Time openedAt);
// The lines of a transcript; a missing file gives none; damage gives broken(rel).
base::Result<std::vector<Line>> loadLines(const std::filesystem::path& path, std::string_view rel);

}  // namespace store
