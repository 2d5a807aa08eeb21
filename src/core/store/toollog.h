#pragma once
// Tool logs: every tool call of a bot in a conversation, one ToolLog per line of
// threads/<thread id>/private/<bot id>.jsonl, only ever appended. Run traces and image steps of
// replies are rebuilt from them after a restart.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace store {

inline constexpr std::string_view kNoToolLogText = "没有可写入的工具记录。";
// Longest encoded record; longer calls keep the start of their longest texts, cut with "…", so
// that every record reads back (the reader's cap is far above it).
inline constexpr size_t kMaxToolLogRecordBytes = size_t{4} << 20;
// Tool logs hold what bots typed and read: owner only, like the other private files.
inline constexpr unsigned kToolLogMode = 0600;

struct ToolLog {
  base::Time At;          // "at": now when left zero
  std::string Chat;       // "chat": the chat the turn ran in
  std::string Name;       // "name": the tool as the model called it
  std::string Arguments;  // "arguments", omitted when empty
  std::string Result;     // "result", omitted when empty
  std::string Error;      // "error", omitted when empty
  int64_t Line = 0;       // "line", omitted when 0: the reply line the call belongs to

  friend bool operator==(const ToolLog&, const ToolLog&) = default;
};

base::Json ToJSON(const ToolLog& t);
base::Status FromJSON(const base::Json& j, ToolLog& t);
// Decodes one log line (trimmed); false when it does not decode.
bool decodeToolLog(std::string_view text, ToolLog& out);

// Appends one record to the bot's log of the thread (which must have thread.json).
base::Status AppendToolLog(const std::filesystem::path& root, std::string_view threadID, std::string_view botID,
                           ToolLog log);
// Every record of the bot's log of the thread, in file order; a missing log gives none.
base::Result<std::vector<ToolLog>> ReadToolLogs(const std::filesystem::path& root, std::string_view threadID,
                                                std::string_view botID);

}  // namespace store
