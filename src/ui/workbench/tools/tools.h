#pragma once
// The bots' built-in tools: the ordered list a turn is offered (install sets App::builtinTools to
// it), and the body of every tool family, exposed so tests can drive each without a model.
//
// Index:
//   1. the list: install, builtinTools, turnArtifactDir, mention_member
//   2. history: historySnapshot, searchHistory (history.cpp)
//   3. update_config (config.cpp)
//   4. artifacts and the workspace tools (files.cpp)
//   5. image and video generation (media.cpp)
//   6. browser tools and the pool (browser.cpp)
//   7. install_mcp (install.cpp)
//
// Threads: the list is built on the interface thread, which owns App; every tool runs on its
// turn's task and reaches only what the list captured for it (copies and shared pointers).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/tool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/images.h"
#include "model/videos.h"
#include "store/bots.h"
#include "store/text.h"
#include "workbench/app.h"
#include "workbench/gate.h"

namespace browser {
class Pool;
}

namespace workbench::tools {

using toolList = std::vector<std::shared_ptr<agentkit::Tool>>;

// ---- 1. The list ---------------------------------------------------------------------------------

// Sets app.builtinTools and app.dropBotBrowser to this family's.
void install(App& app);

// The tools of one turn of botID in conv (conv may be null). Routed candidates of one turn share
// box; they also share one history snapshot, taken for the first of them.
base::Result<toolList> builtinTools(App& app, std::string_view botID, const conversation* conv,
                                    std::shared_ptr<mentionBox> box);

// The turn's artifact folder: a group's own, else the bot's; empty without a data folder.
base::Result<std::filesystem::path> turnArtifactDir(const std::filesystem::path& root, std::string_view botID,
                                                    const conversation* conv);

std::string mentionMember(mentionBox* box, const std::vector<std::string>& members, std::string_view own,
                          std::string_view requested);

// "、"-joined, or "还没有工作区".
std::string workspaceList(const std::vector<std::string>& folders);

// The lenient reading of a tool's JSON arguments: a missing or mistyped value is the empty one.
std::string argText(const base::Json& j, const char* key);
int64_t argInt(const base::Json& j, const char* key);
bool argFlag(const base::Json& j, const char* key);
std::vector<std::string> argTexts(const base::Json& j, const char* key);
using jsonBody = std::function<base::Result<std::string>(agentkit::ToolContext&, const base::Json&)>;
std::shared_ptr<agentkit::Tool> makeTool(std::string name, std::string description, base::Json schema, jsonBody fn);

// ---- 2. History ----------------------------------------------------------------------------------

// One line as the search reads it; the texts belong to the snapshot (or to the caller).
struct historyLine {
  std::string_view Room;
  std::string_view Chat;
  std::string_view Author;
  std::string_view Content;
};

// Every room's lines with who may see them, fixed when a turn starts; one copy serves all the
// candidates of a turn, each searching only the rooms it takes part in. A chat's lines are shared
// with later snapshots while the chat does not change, so a turn start copies only what is new.
// One line of a snapshot: its texts shared with the chat's line, not copied.
struct historyEntry {
  store::Text authorID;
  store::Text content;
};
struct historyChat {
  std::string title;
  std::shared_ptr<const std::vector<historyEntry>> lines;
};
struct historyRoom {
  std::string name;
  std::string kind;
  std::string botID;                   // a direct room's bot
  std::vector<std::string> memberIDs;  // a group's members
  std::vector<historyChat> chats;
  bool visibleTo(std::string_view bot) const;
};
struct historySnap {
  std::vector<historyRoom> rooms;
  std::map<std::string, std::string, std::less<>> names;  // member id → display name
  // The lines botID may search, in snapshot order (views into this snapshot).
  std::vector<historyLine> of(std::string_view botID) const;
};

// Takes the working copies into their chats first, so the latest lines are in.
std::shared_ptr<const historySnap> historySnapshot(App& app);

inline constexpr int kHistoryDefaultLimit = 8;
inline constexpr int kHistoryMaxLimit = 20;
std::string searchHistory(const std::vector<historyLine>& lines, std::string_view query, int64_t limit);

// ---- 3. update_config ----------------------------------------------------------------------------

struct taskEdit {
  std::string title, at, repeat;
  std::vector<std::string> weekdays;
  bool enabled = false;
};
struct configInput {
  std::string action, model, prompt;
  std::vector<std::string> skills, mcp;
  std::vector<taskEdit> tasks;
};
configInput parseConfigInput(const base::Json& j);

inline constexpr size_t kPromptLimit = 20000;

// The tool's body.
std::string applyConfig(const std::filesystem::path& root, std::string_view botID, const configInput& in);
std::string describeConfig(const std::filesystem::path& root, const store::Bot& bot);
std::string textLaneLabel(const std::filesystem::path& root);
struct knownResult {
  std::vector<std::string> list;
  std::string failure;
};
knownResult knownIDs(const std::vector<std::string>& wanted, const std::vector<std::string>& known,
                     std::string_view prefix);
base::Result<std::vector<store::Task>> applyTaskEdits(const std::vector<store::Task>& current,
                                                       const std::vector<taskEdit>& edits, base::Time now);
std::string taskSaveError(const base::Error* e);
std::string joinOrEmpty(const std::vector<std::string>& list);

// ---- 4. Artifacts and the workspace --------------------------------------------------------------

std::string applyArtifact(const std::filesystem::path& folder, std::string_view action, std::string_view name,
                          std::string_view content);

// The process's environment without the program's own secret settings; a command gets this.
std::vector<std::string> commandEnvironment();
// Whether a bot's stored commands permission lets it run commands without asking.
bool commandsUnasked(std::string_view permission);

// run_command: asks the gate unless unasked, then runs in the first folder.
base::Result<std::string> runCommand(agentkit::ToolContext& tc, const std::filesystem::path& root,
                                     const std::vector<std::string>& folders, std::string_view command,
                                     int64_t timeoutSeconds, bool unasked, const std::shared_ptr<sensitiveGate>& gate);

toolList fileTools(const std::filesystem::path& root, const std::vector<std::string>& folders, bool unasked,
                   std::shared_ptr<sensitiveGate> gate);

// ---- 5. Media ------------------------------------------------------------------------------------

std::vector<model::ImageTarget> imageGenerators(const App& app);
std::vector<model::VideoTarget> videoGenerators(const App& app);

std::string mediaModelLabel(std::string_view provider, std::string_view model);
std::string extForMIME(std::string_view mime);
// prefix-YYYYMMDD-HHMMSS[-n]ext in local time, the first free in folder.
std::string artifactStampName(const std::filesystem::path& folder, std::string_view prefix, std::string_view ext,
                              base::Time t);
bool failureNotFound(const base::Error& e);

// Where one turn's media go and how the turn learns of them.
struct mediaPlace {
  std::filesystem::path root;
  std::string convID, chatID;
  std::filesystem::path artifacts;
  std::function<void(const std::string&)> noted;
};

base::Result<std::string> generateImageFile(const base::Context& ctx, const mediaPlace& at,
                                            const std::vector<model::ImageTarget>& targets, std::string_view prompt);
// generate_image and generate_video for the conversation's active chat and the artifact folder.
toolList mediaTools(App& app, const conversation* conv, const std::filesystem::path& artifacts);

base::Result<std::string> generateVideoFile(const base::Context& ctx, const mediaPlace& at,
                                            const std::vector<model::VideoTarget>& targets, std::string_view prompt,
                                            std::string_view firstFrame, std::string_view lastFrame);

// ---- 6. Browser ----------------------------------------------------------------------------------

// The App's pool, made on first use.
std::shared_ptr<browser::Pool> browserPool(App& app);
// Drops one bot's browser when a pool exists; failures are ignored.
void dropBotBrowser(App& app, std::string_view botID);
// The shell's quit: cancels the running turn, then closes the pool.
void CloseBrowsers(App& app);
std::string browserShotName(const std::filesystem::path& folder, base::Time t);

base::Result<toolList> browserTools(App& app, std::string_view botID, const conversation* conv);

// ---- 7. install_mcp ------------------------------------------------------------------------------

// How long the catalog read with the download, and a sign-in, may take; tests shorten them.
inline std::chrono::milliseconds installMCPLimit{120'000};
inline std::chrono::milliseconds installLoginLimit{180'000};

bool sameMCPName(std::string_view wanted, std::string_view id, std::string_view name);
std::string extLabel(std::string_view id, std::string_view name);

// The tool, bound to the calling bot.
std::shared_ptr<agentkit::Tool> makeInstallTool(App& app, std::string_view botID, base::Json schema,
                                                std::string description);

}  // namespace workbench::tools
