#pragma once
// The MCP tools of one turn: connect the selected servers one after another, offer each listed
// tool to the model under a name unique within the turn, run the model's calls and close every
// session when the turn ends. A server that cannot be used is skipped, never an error of the turn.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/request.h"
#include "agentkit/tool.h"
#include "base/context.h"
#include "mcp/client.h"
#include "mcp/http.h"

namespace agent {

// Limits of one server: connecting, then listing its tools. Tests shorten them.
inline std::chrono::milliseconds mcpConnectTimeout{8000};
inline std::chrono::milliseconds mcpListTimeout{8000};

inline constexpr const char* kNoTransportText = "这个服务没有命令，也没有地址。";
inline constexpr const char* kConnectTimeoutText = "连接超时。";
inline constexpr const char* kToolUnfinishedText = "这个工具没有完成。";
inline constexpr const char* kNoContentText = "（没有返回内容）";

struct MCPConnection {
  std::vector<std::shared_ptr<agentkit::Tool>> tools;
  std::vector<std::string> skipped;
  std::function<void()> closer;  // closes the sessions, last opened first; safe to call twice
};

MCPConnection ConnectMCP(const base::Context& ctx, const std::vector<MCPServer>& servers,
                         const std::vector<std::string>& selected, std::set<std::string>* reserved);

// The names of the tools' descriptions (empty names add nothing).
std::set<std::string> toolNames(const std::vector<std::shared_ptr<agentkit::Tool>>& tools);

// ---- The steps, exposed for tests --------------------------------------------------------------

enum class MCPMode { None, Command, SSE, Streamable };
MCPMode mcpMode(const MCPServer& s);
bool sseEndpoint(const std::string& url);
// The program's environment env with the server's variables replacing theirs, appended in byte
// order of their names.
std::vector<std::string> commandEnv(const std::vector<std::string>& environ,
                                    const std::map<std::string, std::string>& env);
// Static headers and the bearer token of a remote server, as a request hook; empty when there is
// neither.
std::function<void(net::Request&)> mcpHTTPClient(const MCPServer& s);
// The remote transports' options: that hook over a token that the server's step-up may replace.
mcp::HTTPOptions mcpHTTPOptions(const MCPServer& s);
std::string sanitizeToolName(const std::string& name);
// A name no provider refuses (letters, digits, "_" and "-", at most 64 bytes), unique over
// reserved, which it joins.
std::string uniqueToolName(const std::string& name, std::set<std::string>& reserved);
std::string mcpToolDesc(const std::string& serverID, const mcp::Tool& tool);
base::Json paramsOf(const mcp::Tool& tool);
std::string formatMCPResult(const mcp::CallToolResult* result);

}  // namespace agent
