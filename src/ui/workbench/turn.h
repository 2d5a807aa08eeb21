#pragma once
// The turn engine's own records and the functions that need no App: mentions, the lines a model
// is given, the caches of history that turn starts share, the live-progress writers a run's task
// calls, and the small rules of turn notices, pause ids and the minute clock.
//
// Index:
//   1. mentions (contentPart, splitMentions, mentionedIDs) and mentionBox
//   2. request lines: lineSnapshot, linesFor and the media notes; stepsForMessage; turnCaches
//   3. MCP servers bound on the run's task (preparedMCP)
//   4. live progress written by a run's task (on liveReply, under its replyMu)
//   5. small rules: turnNotice, answeredModel, newPauseID, NextTaskWake
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/request.h"
#include "agentkit/chat_backend.h"
#include "base/context.h"
#include "base/time.h"
#include "model/fallback.h"
#include "store/mcp.h"
#include "store/toollog.h"
#include "workbench/messages.h"

namespace workbench {

struct member;
struct liveReply;

// ---- 1. Mentions ---------------------------------------------------------------------------------

// A piece of a text cut at @-mentions: plain text, or a mentioned member (exactly one is set).
struct contentPart {
  std::string Text;
  const member* Member = nullptr;  // points into the member list given to splitMentions
};

// Bot members with a name, longest name first; "@" plus a name (byte-exact) is a member part.
std::vector<contentPart> splitMentions(std::string_view text, const std::vector<const member*>& members);
// The ids of the mentioned members, each once, in order of first appearance.
std::vector<std::string> mentionedIDs(std::string_view text, const std::vector<const member*>& members);

// Names the mention tool queued during one turn; filled on the run's task, taken after it.
struct mentionBox {
  void add(std::string name) {
    std::lock_guard lk(mu);
    names.push_back(std::move(name));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(names, {});
  }
  std::mutex mu;
  std::vector<std::string> names;
};

// ---- 2. Request lines ----------------------------------------------------------------------------

// Caches of what turn starts read from history, shared by every turn of the App (and by the
// candidates of one routed turn). Chat images are kept by path, size and modification time; a
// bot's tool log of a conversation is indexed once and read on from where it ended when it grows.
class turnCaches {
 public:
  // Whether the image is there to be read (a file that is not empty), without reading it.
  bool imageThere(const std::filesystem::path& root, std::string_view thread, std::string_view chat,
                  std::string_view name) const;
  // The image's bytes, read when not cached or when the file changed; null when unreadable.
  std::shared_ptr<const std::string> image(const std::filesystem::path& root, std::string_view thread,
                                           std::string_view chat, std::string_view name);
  // The tool steps of one reply line, as stepsForMessage finds them in the bot's log.
  // ok false when the log cannot be read.
  struct steps {
    std::vector<toolStep> list;
    bool ok = true;
  };
  steps stepsFor(const std::filesystem::path& root, std::string_view thread, std::string_view bot,
                 std::string_view chat, const std::vector<message>& lines, size_t index);

  // How many times files were read (tests and benchmarks).
  size_t imageReads() const;
  size_t logReads() const;

 private:
  struct imageEntry {
    uintmax_t size = 0;
    int64_t mtime = 0;
    std::shared_ptr<const std::string> bytes;
  };
  struct logIndex {
    uintmax_t offset = 0;  // bytes of the file already read
    int64_t mtime = 0;
    std::vector<store::ToolLog> logs;
    // (chat, line) → indices into logs, in log order; unlined logs per chat, in log order.
    std::map<std::pair<std::string, int64_t>, std::vector<size_t>> byLine;
    std::map<std::string, std::vector<size_t>> unlined;
    bool broken = false;
  };
  bool refresh(logIndex& ix, const std::filesystem::path& path);

  mutable std::mutex mu_;
  std::map<std::string, imageEntry> images_;
  std::map<std::string, logIndex> logs_;
  size_t imageReads_ = 0;
  size_t logReads_ = 0;
};

// What building a bot's lines reads, copied once when a turn starts so that the lines (and the
// images in them) are made off the interface thread and one copy serves every routed candidate.
struct lineSnapshot {
  std::filesystem::path root;
  std::string convID;
  std::string chatID;  // the active chat when the turn started
  bool group = false;
  std::vector<message> lines;
  std::map<std::string, std::string> names;  // member id → display name
  std::shared_ptr<turnCaches> caches;
};

// The working copy's lines as model lines for bot B. withImages false leaves every image out (no
// model that answers can see them).
// window: the model's context window (0 or less: unknown), so that only the pictures of lines
// that fitting can keep are read; none given reads them all.
std::vector<agent::Line> linesFor(const lineSnapshot& snap, std::string_view bot, bool withImages = true,
                                  std::optional<int> window = std::nullopt);

std::string imageMIME(std::string_view name);
std::vector<std::string> uniqueNames(const std::vector<std::string>& names);
std::string appendMediaNote(std::string_view text, const std::vector<std::string>& names, std::string_view prefix,
                            std::string_view suffix);
std::string withGeneratedMediaNote(std::string_view text, const std::vector<std::string>& images,
                                   const std::vector<std::string>& videos, const std::vector<toolStep>& steps);
std::string withVideoMention(std::string_view text, const std::vector<std::string>& videos);
// The stored tool records of one reply line: the records naming its id, else (older records) the
// unlined ones written after the previous line and not after it.
std::vector<toolStep> stepsForMessage(const std::vector<message>& lines, int64_t id, std::string_view chat,
                                      const std::vector<store::ToolLog>& logs);

// ---- 3. MCP servers of a run ---------------------------------------------------------------------

// The servers a run may use, merged on the interface thread; their sign-in tokens are bound on
// the run's own task (bindPreparedMCP), which may refresh them over the network.
struct preparedMCP {
  bool pending = false;
  std::filesystem::path root;
  std::vector<store::MCPServer> servers;
  std::vector<std::string> selected;
};
// How long binding sign-in tokens may take before the run goes on without the unready servers.
inline std::chrono::milliseconds mcpBindLimit{20000};
void bindPreparedMCP(const base::Context& ctx, const preparedMCP& prep, agent::Request& req);
std::vector<agent::MCPServer> agentServers(const std::vector<store::MCPServer>& servers);

// ---- 4. Live progress ----------------------------------------------------------------------------

// Each stores under live.replyMu and nothing else; a non-empty speaker replaces replySpeaker.
void noteText(liveReply& live, std::string_view speaker, const std::string& text);
void noteReasoning(liveReply& live, std::string_view speaker, const std::string& text);
void notePhase(liveReply& live, std::string_view speaker, std::string_view phase, std::string_view tool);
void noteAside(liveReply& live, std::string_view speaker, std::string_view text);
void noteLive(liveReply& live, std::string_view speaker, const std::string& text, std::string_view phase,
              bool setText);
void noteModel(liveReply& live, std::string_view label);
void noteTurnImage(liveReply& live, std::string_view name);
void noteTurnVideo(liveReply& live, std::string_view name);

// Where a run's task leaves its result: the live state and the wake callback it calls after
// releasing the lock.
struct resultSink {
  std::shared_ptr<liveReply> live;
  std::function<void()> wake;

  void finishBox(std::string conv, std::string bot, std::string text, std::string reasoning, std::string err,
                 std::string fallback, std::string model, std::string checkpoint) const;
  void finishPaused(std::string conv, std::string bot, const agent::Paused& pause) const;
};

// The callbacks of a run that write live progress; the tool logger keeps each record in the turn
// list and appends it to the bot's tool log of the conversation (outside the lock).
void watchLive(agent::Request& req, std::shared_ptr<liveReply> live, const std::filesystem::path& root,
               std::string conv, std::string bot, std::string chat, int64_t replyLine);

// ---- 5. Small rules ------------------------------------------------------------------------------

inline constexpr std::string_view kCancelledText = "这一轮已经取消。";
std::string turnNotice(std::string_view err);
std::string answeredModel(std::string_view label, std::string_view answered);
std::string newPauseID(std::string_view prefix, base::Time now);
// The time cut down to the whole minute, plus one minute.
base::Time NextTaskWake(base::Time t);
// A run that ended without text after it made pictures or videos still delivers them.
bool noReplyButMedia(const base::Error& e, liveReply& live);

// The pump's limits; tests shorten the reveal delay.
extern int kTickPasses;
extern int kSettlePasses;
extern std::chrono::milliseconds awaitFrameDelay;
extern std::chrono::milliseconds busyFrameDelay;
extern std::chrono::milliseconds previewRevealDelay;

// Whether a line is worth keeping after a picture was taken out of it; a chat's title from its lines.
bool messageKept(const message& m);
std::string titleFromMessages(const std::vector<message>& lines);

}  // namespace workbench
