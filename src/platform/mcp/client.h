#pragma once
// Our MCP client: JSON-RPC 2.0 sessions over a transport (a local command's standard streams,
// server-sent events, or streamable HTTP). A session performs the handshake (initialize, then the
// initialized notification), lists tools with cursors, calls tools and closes. It answers
// requests the server sends first (ping; an error for anything else) and ignores notifications,
// also those that arrive before a reply.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";

struct Implementation {
  std::string name;
  std::string version;
};

struct Tool {
  std::string name;
  std::string description;
  base::Json inputSchema;  // null when the server listed none
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string nextCursor;
};

struct ContentItem {
  std::string type;  // "text", "image", "audio", "resource", ...
  std::string text;  // for "text"
  base::Json raw;    // the item as sent
};

struct CallToolResult {
  std::vector<ContentItem> content;
  base::Json structuredContent;  // null when absent
  bool isError = false;
};

// Carries JSON-RPC messages. Start begins delivering what the server sends to onMessage (from a
// thread of the transport) and reports the end of the connection to onClosed once. Send hands one
// message to the server; for request/response transports it may deliver the replies to onMessage
// before it returns. Close ends the connection and, for a local command, its process.
class Transport {
 public:
  using MessageHandler = std::function<void(base::Json)>;
  using ClosedHandler = std::function<void(base::Error)>;
  virtual ~Transport() = default;
  virtual base::Status Start(const base::Context& ctx, MessageHandler onMessage, ClosedHandler onClosed) = 0;
  virtual base::Status Send(const base::Context& ctx, const base::Json& message) = 0;
  virtual void Close() = 0;
};

class Session {
 public:
  // Starts the transport and performs the handshake under ctx. The session keeps the transport.
  static base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, std::unique_ptr<Transport> transport,
                                                        const Implementation& client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Result<ListToolsResult> ListTools(const base::Context& ctx, const std::string& cursor = "");
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name, const base::Json& arguments);
  // Ends the connection; pending calls fail. Idempotent.
  void Close();

  const base::Json& ServerInfo() const { return serverInfo_; }

  struct State;

 private:
  Session() = default;
  base::Result<base::Json> call(const base::Context& ctx, const std::string& method, base::Json params);
  std::shared_ptr<State> st_;
  std::unique_ptr<Transport> transport_;
  base::Json serverInfo_;
};

// Parses the tools/list and tools/call results.
base::Result<ListToolsResult> ParseListTools(const base::Json& result);
base::Result<CallToolResult> ParseCallTool(const base::Json& result);

}  // namespace mcp
