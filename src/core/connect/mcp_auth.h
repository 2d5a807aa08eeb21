#pragma once
// The token store of remote MCP servers (mcp-auth.json, one session per canonical server URL),
// the refresh of expired tokens, and the binding of tokens to the servers of a turn.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "connect/mcp_server.h"

namespace connectors {

namespace fs = std::filesystem;

// One token session. Holds secrets: never logged, never shown.
struct remoteSessionRecord {
  std::string URL;           // "url": canonical server URL, the session's identity
  std::string ClientID;      // "clientId": empty for a typed personal token
  std::string ClientSecret;  // "clientSecret", left out when empty: a registered client's secret
  std::string AccessToken;   // "accessToken"
  std::string RefreshToken;  // "refreshToken", left out when empty
  std::string TokenURL;      // "tokenUrl": the endpoint a refresh goes to
  // "tokenAuth", left out when empty: how the client authenticates at TokenURL
  // ("client_secret_post", "client_secret_basic" or "none"), as it did for the code exchange.
  std::string TokenAuth;
  base::Time Expiry;         // "expiry": the zero time means no expiry
  std::vector<std::string> Scopes;  // "scopes", left out when empty
};
base::Json ToJSON(const remoteSessionRecord& s);
base::Status FromJSON(const base::Json& j, remoteSessionRecord& s);

inline constexpr std::string_view kSessionNotSavedText = "登录状态没能保存。";
inline constexpr std::string_view kLoginUnfinishedText = "登录没有完成。";

// A token that expires within this margin counts as expired.
inline constexpr std::chrono::seconds kExpiryLeeway{30};
// Time limit of one refresh request.
inline constexpr std::chrono::seconds kRefreshTimeout{20};

base::Status StoreRemoteSession(const fs::path& root, remoteSessionRecord session);
base::Status ForgetRemote(const fs::path& root, std::string_view serverURL);
bool RemoteReady(const fs::path& root, std::string_view serverURL);
bool sessionUsable(const base::Time& now, const remoteSessionRecord& s);
// The session as stored: its expiry in UTC.
remoteSessionRecord sessionRecord(const remoteSessionRecord& s);
base::Result<std::vector<remoteSessionRecord>> readRemoteAuth(const fs::path& root);
base::Status writeRemoteAuth(const fs::path& root, const std::vector<remoteSessionRecord>& sessions);

// ---- Refresh and binding ---------------------------------------------------------------------

// The access token of a resolved server, refreshed when it has expired; nullopt when there is
// none to use. Holds the sign-in lock throughout, the refresh request included.
std::optional<std::string> accessFor(const base::Context& ctx, const fs::path& root, const MCPServer& server);

// A refresh that the token endpoint clearly refused (the grant or the client is no longer
// valid), as opposed to a failure that may pass (time-out, network, 429, 5xx).
bool refreshRefused(const base::Error& e);
// One refresh-token grant against the session's token endpoint.
base::Result<remoteSessionRecord> refreshAccess(const base::Context& ctx, std::string_view clientSecret,
                                                const remoteSessionRecord& session);

// The servers of every installed extension, extensions in install order. By default the installed
// extensions are read (AllExtensionServers); tests put a source of their own here.
using PluginServerSource = std::function<std::vector<MCPServer>(const fs::path& root)>;
void SetPluginServerSource(PluginServerSource source);
// The auth block an installed extension declares for the canonical URL.
std::optional<MCPAuth> pluginAuthFor(const fs::path& root, std::string_view canonicalURL);

struct BoundServers {
  std::vector<MCPServer> Servers;      // ready servers, in the given order
  std::vector<std::string> Selected;   // ready selected ids, in the given order
  std::vector<std::string> NeedUser;   // ids that need a setting, a token or a sign-in
};
// ctx may be null (no cancellation).
BoundServers BindRemoteTokens(const base::Context* ctx, const fs::path& root, const std::vector<MCPServer>& servers,
                              const std::vector<std::string>& selected);

}  // namespace connectors
