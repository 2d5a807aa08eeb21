#pragma once
// Installed extensions: extensions.json, the folders under extensions/, installing (through a
// staging folder), enabling per bot and removing, and the skills and MCP servers an extension
// brings to a turn.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connect/mcp_server.h"

namespace connectors {

namespace fs = std::filesystem;

inline constexpr std::string_view kExtensionsFile = "extensions.json";
inline constexpr std::string_view kExtensionsDir = "extensions";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kChatSource = "chat";

inline constexpr std::string_view kNoPluginSourceText = "插件缺少来源。";
inline constexpr std::string_view kAlreadyInstalledText = "已经添加过了。";
inline constexpr std::string_view kBadPluginPathText = "插件文件路径不正确。";
inline constexpr std::string_view kNoPluginFilesText = "插件里没有文件。";
inline constexpr std::string_view kBadInstallNameText = "这个名字不能用来安装。";
inline constexpr std::string_view kURLAndCommandText = "地址和命令只能写一个。";
inline constexpr std::string_view kNoURLOrCommandText = "要给出地址或命令。";
inline constexpr std::string_view kBadInstallURLText = "这个地址不能用来安装。";
inline constexpr std::string_view kNeedHTTPSText = "远程地址要用 https。";
inline constexpr std::string_view kCommandLineBreakText = "命令不能换行。";
inline constexpr std::string_view kChatMCPEncodeText = "没能写下这个 MCP。";
inline constexpr std::string_view kNotInstalledText = "还没有安装这个扩展。";
inline constexpr std::string_view kBotUnreadText = "没能读到这位 Bot 的配置。";
inline constexpr std::string_view kBotUnsavedText = "没能写入这位 Bot 的配置。";
inline constexpr std::string_view kPluginMCPBrokenText = "mcp.json 无法读取。";

struct Extension {
  std::string ID;       // "id"
  std::string Name;     // "name", left out when empty
  std::string Source;   // "source": the catalog repository, or "chat"
  std::string Path;     // "path": the folder in the repository, or "."
  std::string Commit;   // "commit"
  std::string Version;  // "version", left out when empty
};
base::Json ToJSON(const Extension& e);
base::Status FromJSON(const base::Json& j, Extension& e);

struct ExtensionSkill {
  std::string Plugin;  // the extension id
  std::string Name;    // the skill folder's name
  std::string Dir;     // the skill folder
  std::string Model;   // the name the model sees
};

// "<extension id>--<skill folder>".
std::string ModelSkillName(std::string_view plugin, std::string_view skill);

// Installed extensions in install order; a missing file gives none.
base::Result<std::vector<Extension>> ReadExtensions(const fs::path& root);

// Installs files (relative path to bytes) as extensions/<id> and lists it. Refuses an id that is
// installed already.
base::Status InstallExtension(const fs::path& root, std::string_view id, std::string_view name, std::string_view source,
                              std::string_view path, std::string_view commit, std::string_view version,
                              const std::map<std::string, std::string>& files);

// The extension id of a user-given name.
base::Result<std::string> ChatExtensionID(std::string_view name);
// Installs a user-added MCP server (a URL or a command) as an extension of its own.
base::Result<Extension> InstallChatMCP(const fs::path& root, std::string_view name, std::string_view url,
                                       std::string_view command, const std::vector<std::string>& args);

// Adds the extension to the bot's Extensions; true when it was there already (nothing written).
base::Result<bool> EnableExtension(const fs::path& root, std::string_view botID, std::string_view extensionID);
// Removes the folder, the record and the id from every bot.
base::Status RemoveExtension(const fs::path& root, std::string_view id);

// Skill folders of an installed extension, sorted by model name; none when it has no skills.
base::Result<std::vector<ExtensionSkill>> ExtensionSkills(const fs::path& root, std::string_view id);
// The MCP servers of an installed extension's mcp.json; none when it has no such file.
base::Result<std::vector<MCPServer>> ExtensionServers(const fs::path& root, std::string_view id);
// The servers of every installed extension, extensions in install order; unreadable ones are
// skipped. The source of extension-declared sign-in clients for the token refresh.
std::vector<MCPServer> AllExtensionServers(const fs::path& root);

// The servers of a turn: the global ones first (of one id the first), then the extension servers
// whose id is not taken, which are always selected.
std::pair<std::vector<MCPServer>, std::vector<std::string>> MergeServers(const std::vector<MCPServer>& global,
                                                                         const std::vector<std::string>& selected,
                                                                         const std::vector<MCPServer>& extension);

// The description of a SKILL.md as the store shows it.
std::string SkillFront(std::string_view text);

// ---- Used by the catalog too ----

// A plugin file's path made relative with "/" separators; "插件文件路径不正确。" when it is not.
base::Result<std::string> safePluginRel(std::string_view rel);
// The servers of an extension's mcp.json (either form), sorted by id.
base::Result<std::vector<MCPServer>> parsePluginMCP(std::string_view text);

// ---- Internal, exposed for tests ----
base::Status writeExtensions(const fs::path& root, const std::vector<Extension>& list);
base::Result<std::string> chatMCPDocument(std::string_view id, std::string_view url, std::string_view command,
                                          const std::vector<std::string>& args);
base::Status dropExtensionFromBots(const fs::path& root, std::string_view id);

}  // namespace connectors
