#pragma once
// The global MCP server list mcp.json and its reader (the server record is in mcp_server.h).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kolvane/mcp_server.h"

namespace kolvane {

inline constexpr std::string_view kMCPFile = "mcp.json";

// The servers of mcp.json sorted by id: ids and texts trimmed, blank and repeated ids skipped; an
// id that cannot name a folder makes the file unreadable. A missing file gives none.
base::Result<std::vector<MCPServer>> ReadMCPServers(const std::filesystem::path& root);
// The ids of ReadMCPServers, in its order.
base::Result<std::vector<std::string>> ListMCP(const std::filesystem::path& root);

}  // namespace kolvane
