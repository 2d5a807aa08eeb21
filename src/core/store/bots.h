#pragma once
// Bot records: bots/<id>/bot.json, the folding of the older per-bot files into it, and the
// removal of bots (plainly, or with their traces in conversations).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/memory.h"
#include "store/roles.h"
#include "store/task.h"

namespace store {

namespace fs = std::filesystem;

struct Permissions {
  std::string Workspace;     // "workspace"
  bool Browser = false;      // "browser"
  std::string Commands;      // "commands": "off" when empty, on reading and on writing
  bool Network = false;      // "network"

  bool operator==(const Permissions&) const = default;
};

Permissions DefaultPermissions();
base::Status FromJSON(const base::Json& j, Permissions& p);
base::Json ToJSON(const Permissions& p);

struct Bot {
  std::string ID;  // the folder name under bots/; not stored in bot.json
  std::string Name;
  std::string Description;
  std::string Color;
  std::string Instructions;  // stored as "prompt"
  std::string Provider;
  std::string Model;
  std::vector<std::string> Allowed;
  std::vector<std::string> Skills;
  std::vector<std::string> MCP;
  std::vector<std::string> Extensions;
  std::vector<Task> Tasks;
  store::Permissions Permissions = DefaultPermissions();
  store::Roles Roles;
  ModelRef Chat;               // the pinned chat model; empty to follow the text lane
  std::vector<Note> Memories;  // from memory.md, never from bot.json
};

inline constexpr std::string_view kBotFile = "bot.json";

// checkRoot, checkID, then loadBot.
base::Result<Bot> ReadBot(const fs::path& root, std::string_view id);
// Reads one bot folder, folding the older per-bot files in. The caller has checked root and id.
// bot.json is opened below the data folder with no symbolic link on the way: a bot folder that is
// a link gives the read error of its bot.json.
base::Result<Bot> loadBot(const fs::path& root, std::string_view id);
// Brings every bot folder to the current layout: bot.json, memory.md and workspace/.
base::Status MigrateBots(const fs::path& root);
// Removes bots/<id>/ with everything in it; conversations are not touched.
base::Status RemoveBot(const fs::path& root, std::string_view id);
// Deletes a bot with its direct conversations, takes it out of every other conversation it is a
// member of (with its tool log there) and clears the active conversation when that goes. Every
// conversation record is checked first, and a failure part-way undoes what was done, so the
// folder is either changed whole or not at all.
base::Status DeleteBot(const fs::path& root, std::string_view id);

// The only writer of bot.json. Every write, and every removal of a bot folder, holds that bot's
// lock, one per data folder and bot id for the whole process, so the detail panel, a turn's tools
// and the extension installer never interleave. A change goes through Update, which applies it to
// the record as it is on disk under the lock: a writer that read earlier cannot put back a stale
// copy over what another wrote meanwhile. Files are written inside the bot folder opened below the
// data folder with no symbolic link on the way; a bot folder that is a link is refused, never
// followed.
class BotWriter {
 public:
  // Under the bot's lock: reads bot.json afresh, lets change edit the record (an error from it
  // stops everything and is returned), and saves it. The saved record comes back. A bot that does
  // not exist is not made.
  static base::Result<Bot> Update(const fs::path& root, std::string_view id,
                                  const std::function<base::Status(Bot&)>& change);
  // Under the bot's lock: writes the whole record (tasks normalised first) and removes the older
  // per-bot files. For a new bot, or a record the caller builds whole.
  static base::Status Save(const fs::path& root, const Bot& bot);

 private:
  friend base::Status RemoveBot(const fs::path& root, std::string_view id);
  friend base::Status DeleteBot(const fs::path& root, std::string_view id);
  static std::shared_ptr<std::mutex> lockFor(const fs::path& root, std::string_view id);
  static base::Status write(const fs::path& root, const Bot& bot);
};

// ---- Older per-bot files -------------------------------------------------------------------

// Which of prompt.md, model.json, skills.json, mcp.json and permissions.json exist, in this order.
std::vector<std::string> legacyBotFiles(const fs::path& botDir);
base::Status removeLegacyBotFiles(const fs::path& botDir);

struct legacyModel {
  std::string Provider;
  std::string Model;
  std::vector<std::string> Allowed;
};

// Each reads one older file and tells whether it was there; rel is its path for the read error.
base::Result<bool> readLegacyText(const fs::path& path, std::string_view rel, std::string& out);
base::Status FromJSON(const base::Json& j, legacyModel& m);
base::Result<bool> readLegacyModel(const fs::path& path, std::string_view rel, legacyModel& out);
base::Result<bool> readLegacyPermissions(const fs::path& path, std::string_view rel, Permissions& out);
base::Result<bool> readIDs(const fs::path& path, std::string_view rel, std::vector<std::string>& out);

}  // namespace store
