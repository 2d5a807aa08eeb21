#pragma once
// What the connectors know of an MCP server record (the record itself is in store/mcp.h): setting
// placeholders, server addresses and host classes, and the setting fields a server offers.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/mcp.h"

namespace connectors {

// The record lives with the store; the connectors use it under its own name.
using store::MCPAuth;
using store::MCPServer;

// ---- Setting placeholders: ${NAME} or ${NAME:-default}; only the first of a text counts ----

struct Placeholder {
  std::string name;
  bool hasDefault = false;  // also for an empty default ("${NAME:-}")
  std::string def;
  bool found = false;
};
Placeholder firstPlaceholder(std::string_view text);
// The first placeholder replaced by value; a text without one comes back unchanged.
std::string substitute(std::string_view text, std::string_view value);
inline bool holdsPlaceholder(std::string_view text) { return firstPlaceholder(text).found; }

// ---- Server addresses ----------------------------------------------------------------------

inline constexpr std::string_view kNoAddressText = "这个服务没有地址。";

// Lower-case scheme and host (port kept), no user information, query or fragment, trailing "/"
// of the path removed unless the path is exactly "/". Only http(s) with a host.
base::Result<std::string> canonicalServerURL(std::string_view url);
// Host without port or IPv6 brackets, lower-cased; empty when the URL does not parse.
std::string serverHost(std::string_view url);
bool httpsServer(std::string_view url);
// https anywhere, or http on the host 127.0.0.1, localhost or ::1.
bool allowedAuthURL(std::string_view url);

// Host classes.
inline constexpr std::string_view kHostOptional = "optional";  // sign-in offered, not needed
inline constexpr std::string_view kHostOpen = "open";          // needs no sign-in
inline constexpr std::string_view kHostGoogle = "google";      // signs in with the Google client
std::string hostClass(std::string_view host);

// The hosts and addresses the rules single out.
inline constexpr std::string_view kGoDaddyHost = "api.godaddy.com";
inline constexpr std::string_view kShopifyHost = "mcp.shopify.dev";
inline constexpr std::string_view kExcalidrawHost = "mcp.excalidraw.com";
inline constexpr std::string_view kBigQueryHost = "bigquery.googleapis.com";
inline constexpr std::string_view kGmailHost = "gmailmcp.googleapis.com";
inline constexpr std::string_view kCalendarHost = "calendarmcp.googleapis.com";
inline constexpr std::string_view kXMCPURL = "https://api.x.com/mcp";
inline constexpr std::string_view kXAdsMCPURL = "https://ads-api.x.com/mcp";
inline constexpr std::string_view kGoogleScopeBase = "https://www.googleapis.com";

bool isKolvaneXApp(std::string_view url);
bool isXResource(const MCPServer& s);
bool isKolvaneXServer(const MCPServer& s);
bool googleClientHost(const MCPServer& s);
bool hasHeaderOrEnvPlaceholder(const MCPServer& s);

// A header from a file we did not write: the name must be an HTTP token and the value must hold
// no CR, LF or NUL, else the entry is dropped.
bool validHeader(std::string_view name, std::string_view value);

// ---- Setting fields --------------------------------------------------------------------------

struct ServerField {
  std::string Key;
  std::string Label;
  bool Required = false;
};

inline constexpr std::string_view kAuthorizationField = "header:Authorization";
// The field of the Authorization header, whatever the letter case of the name in the record: its
// value is a personal token, kept in the token store and never with the other settings.
bool isAuthorizationField(std::string_view key);

std::vector<ServerField> SettingFields(const MCPServer& s);
struct FieldOffer {
  bool offered = false;
  bool required = false;
};
FieldOffer clientIDField(const MCPServer& s);
FieldOffer clientSecretField(const MCPServer& s);
std::string headerFieldLabel(std::string_view headerName, std::string_view placeholderName);
std::string labelForName(std::string_view name);

}  // namespace connectors
