#pragma once
// One MCP server as the store reads it from a `mcp.json` (the global one or an extension's), with
// the fields that live in memory only (the sign-in client data, the static headers, the token a
// turn is handed, whether the server came from an extension), and the global list mcp.json.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace store {

// The OAuth client data of a server. ClientID and ClientSecret may hold setting placeholders.
struct MCPAuth {
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;
  // The user typed the client id through the "client_id" setting; never serialised.
  bool Supplied = false;
};

struct MCPServer {
  // Stored in mcp.json, in this key order.
  std::string ID;                          // "id"
  std::string URL;                         // "url", left out when empty
  std::string Command;                     // "command", left out when empty
  std::vector<std::string> Args;           // "args", left out when empty
  std::map<std::string, std::string> Env;  // "env", left out when empty
  std::string Transport;                   // "transport", left out when empty

  // Memory only; never written to any mcp.json.
  std::optional<MCPAuth> Auth;
  std::optional<std::map<std::string, std::string>> Headers;
  std::string AccessToken;  // set only on the servers handed to a turn
  bool FromPlugin = false;
};

// The stored fields only, in key order, empty ones left out.
base::Json ToJSON(const MCPServer& s);
// Lenient read of the stored fields; memory-only fields are left as they were.
base::Status FromJSON(const base::Json& j, MCPServer& s);

inline constexpr std::string_view kMCPFile = "mcp.json";

// The servers of mcp.json sorted by id: ids and texts trimmed, blank and repeated ids skipped; an
// id that cannot name a folder makes the file unreadable. A missing file gives none.
base::Result<std::vector<MCPServer>> ReadMCPServers(const std::filesystem::path& root);
// The ids of ReadMCPServers, in its order.
base::Result<std::vector<std::string>> ListMCP(const std::filesystem::path& root);

}  // namespace store
