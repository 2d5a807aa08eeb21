#pragma once
// What each MCP server asks of the user (nothing, a personal token, an optional or a required
// sign-in), which OAuth client a sign-in uses, which scopes it asks for, and which stored
// session's client a server accepts. Pure functions of the server record.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/mcp_server.h"

namespace connectors {

bool needsOAuth(const MCPServer& s);
bool NeedsToken(const MCPServer& s);
bool OffersLogin(const MCPServer& s);
bool needsSession(const MCPServer& s);
bool NeedsLogin(const MCPServer& s);
bool hasRequiredSettings(const MCPServer& s);

bool googleResource(std::string_view url);

struct OAuthClient {
  std::string id;
  std::string secret;
};
// The client a sign-in to the canonical URL uses; an empty id means the sign-in registers one.
OAuthClient hostClient(std::string_view canonicalURL, const std::optional<MCPAuth>& auth);
bool usesSharedRedirect(std::string_view canonicalURL, const std::optional<MCPAuth>& auth, std::string_view clientID);
bool sessionClientOK(std::string_view canonicalURL, std::string_view clientID);
// The built-in Google secret for the built-in Google client id, else empty.
std::string shippedSecret(std::string_view clientID);

// Scopes of a sign-in. The metadata arguments are the "scopes_supported" lists of the protected
// resource and of the authorization server, nullopt when there was no such metadata.
std::vector<std::string> loginScopes(const std::optional<MCPAuth>& auth,
                                     const std::optional<std::vector<std::string>>& resourceScopes,
                                     const std::optional<std::vector<std::string>>& serverScopes);
std::vector<std::string> hostScopes(std::string_view canonicalURL, std::vector<std::string> scopes);

}  // namespace connectors
