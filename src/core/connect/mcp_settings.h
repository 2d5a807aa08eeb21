/*
 * Declares the path of a typed setting from input to use: a value is cleaned, saved under a key
 * derived from the server, and later put into a resolved server in place of its placeholder.
 * Saving, clearing and resolving share mcp-settings.json under the root, so they depend on the
 * same key for the same server. Sign-in asks PrepareLogin for a server with its address filled in,
 * or for the error that names what is missing.
 */
#pragma once
// The values a user fills in for MCP servers' setting fields (mcp-settings.json), and servers
// resolved with them.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connect/mcp_server.h"

namespace connectors {

namespace fs = std::filesystem;

inline constexpr std::string_view kSettingsNotSavedText = "设置没能保存。";
inline constexpr std::string_view kTokenNotSavedText = "令牌没能保存。";
inline constexpr std::string_view kBadServerURLText = "服务地址不对。";
inline constexpr std::string_view kRefusedClientText = "这个客户端编号不能用。";

// One record of mcp-settings.json.
struct serverSettingsRecord {
  std::string Key;                            // "key"
  std::map<std::string, std::string> Values;  // "values": never "header:Authorization"
};
base::Json ToJSON(const serverSettingsRecord& r);
base::Status FromJSON(const base::Json& j, serverSettingsRecord& r);

using SettingValues = std::map<std::string, std::string>;

// An ordinary web address gives its normalized form, an address with a placeholder gives the id
// and the raw text (template:db|...), and a command server gives stdio:fs for id fs. With no
// usable address or command the result is an error.
base::Result<std::string> settingsKey(const MCPServer& s);
base::Result<std::string> cleanFieldValue(std::string_view key, std::string_view label, std::string_view value);
base::Status SaveServerSettings(const fs::path& root, const SettingValues& values, const MCPServer& s);
base::Status ClearServerSettings(const fs::path& root, const MCPServer& s);
bool FieldFilled(const fs::path& root, const ServerField& field, const MCPServer& s);
base::Result<SettingValues> readServerSettings(const fs::path& root, const MCPServer& s);

struct ResolvedServer {
  MCPServer server;
  bool ok = false;  // every required setting is filled
};
ResolvedServer resolveServer(const fs::path& root, const MCPServer& s);
base::Result<MCPServer> PrepareLogin(const fs::path& root, const MCPServer& s);
std::string missingSettingMessage(const fs::path& root, const MCPServer& s);

// Parts of resolving, exposed for the sign-in.
MCPServer cloneServer(const MCPServer& s);
bool applySettingValues(MCPServer& s, const SettingValues& values);
void applyOne(MCPServer& s, std::string_view key, std::string_view value);
void stripUnresolved(MCPServer& s);

base::Result<std::vector<serverSettingsRecord>> readSettingsFile(const fs::path& root);
base::Status writeSettingsFile(const fs::path& root, std::vector<serverSettingsRecord> records);

}  // namespace connectors
