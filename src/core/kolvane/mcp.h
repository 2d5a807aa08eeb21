#pragma once
// The global MCP server list mcp.json: the stored fields of a server and their reader.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolvane {

inline constexpr std::string_view kMCPFile = "mcp.json";

struct MCPServer {
  // Stored in mcp.json.
  std::string ID;  // unique in the file, usable as a folder name
  std::string URL;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Transport;
};

base::Status FromJSON(const base::Json& j, MCPServer& s);
// The stored fields: "id" always, the others left out when empty.
base::Json ToJSON(const MCPServer& s);

// The servers of mcp.json sorted by id: ids and texts trimmed, blank and repeated ids skipped; an
// id that cannot name a folder makes the file unreadable. A missing file gives none.
base::Result<std::vector<MCPServer>> ReadMCPServers(const std::filesystem::path& root);
// The ids of ReadMCPServers, in its order.
base::Result<std::vector<std::string>> ListMCP(const std::filesystem::path& root);

}  // namespace kolvane
