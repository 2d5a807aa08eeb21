/*
 * Decides from a server record and the built-in host rules whether a server wants a personal
 * token, a sign-in or nothing, and which OAuth client and scopes a sign-in uses. NeedsToken and
 * OffersLogin exclude each other, and needsSession and NeedsLogin are built on the two. When a
 * client is chosen, the built-in hosts win over the record's own Auth. loginScopes builds a scope
 * list from settings and metadata, while hostScopes replaces or thins a given list for certain
 * hosts. Nothing here changes state.
 */
#include "connect/mcp_policy.h"

#include <algorithm>

#include "base/utf8.h"
#include "connect/mcp_clients.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool equalASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits on runs of whitespace, so "  a  b " gives "a" and "b". The results are views into s,
// whose storage must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      size_t len;
      bool ok;
      char32_t c = base::utf8::Decode(s, i, len, ok);
      if (!base::utf8::IsSpace(c)) break;
      i += len;
    }
    size_t start = i;
    while (i < s.size()) {
      size_t len;
      bool ok;
      char32_t c = base::utf8::Decode(s, i, len, ok);
      if (base::utf8::IsSpace(c)) break;
      i += len;
    }
    // Trailing whitespace leaves start at the end of the text, and this check keeps an empty word
    // out.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string classOf(const MCPServer& s) { return hostClass(serverHost(s.URL)); }

}  // namespace

bool needsOAuth(const MCPServer& s) {
  if (!s.Auth || trim(s.URL).empty()) return false;
  return !s.Auth->ClientID.empty() || !s.Auth->ClientSecret.empty() || !s.Auth->Scopes.empty();
}

// True only for an Authorization header of exactly two words, the second a placeholder: "Bearer
// ${TOKEN}" counts, while "Bearer abc" and "Bearer ${A} x" do not. OAuth settings on the record
// take precedence.
bool NeedsToken(const MCPServer& s) {
  if (needsOAuth(s) || trim(s.URL).empty() || !s.Headers) return false;
  for (const auto& [name, value] : *s.Headers) {
    if (!equalASCIIFold(trim(name), "authorization")) continue;
    auto words = fields(value);
    if (words.size() == 2 && equalASCIIFold(words[0], "bearer") && words[1].starts_with("${") &&
        words[1].ends_with("}"))
      return true;
  }
  return false;
}

// The order matters. OAuth settings and Google client hosts offer a sign-in whether or not the
// server came from a plugin; the stricter tests below apply only to the rest.
bool OffersLogin(const MCPServer& s) {
  if (NeedsToken(s)) return false;
  if (needsOAuth(s)) return true;
  if (googleClientHost(s)) return true;
  if (!s.FromPlugin) return false;
  if (!trim(s.Command).empty()) return false;
  if (hasHeaderOrEnvPlaceholder(s)) return false;
  if (classOf(s) == kHostOpen) return false;
  return httpsServer(s.URL);
}

// A host in the optional class may offer a sign-in, but it works without a session.
bool needsSession(const MCPServer& s) { return !NeedsToken(s) && OffersLogin(s) && classOf(s) != kHostOptional; }

bool hasRequiredSettings(const MCPServer& s) {
  for (const auto& f : SettingFields(s))
    if (f.Required && !isAuthorizationField(f.Key)) return true;
  return false;
}

bool NeedsLogin(const MCPServer& s) {
  return NeedsToken(s) || hasRequiredSettings(s) || (OffersLogin(s) && classOf(s) != kHostOptional);
}

bool googleResource(std::string_view url) { return hostClass(serverHost(url)) == kHostGoogle; }

// An unusable configured id (blank, a placeholder or the refused client) gives an empty client. A
// placeholder secret is dropped while its id is kept.
OAuthClient hostClient(std::string_view canonicalURL, const std::optional<MCPAuth>& auth) {
  auto clients = builtinClients();
  if (isKolvaneXApp(canonicalURL)) return {clients.XClientID, ""};
  if (googleResource(canonicalURL)) return {clients.GoogleClientID, clients.GoogleClientSecret};
  if (auth) {
    std::string id = trim(auth->ClientID);
    if (!id.empty() && !holdsPlaceholder(id) && !sameClient(id, clients.RefusedClientID))
      return {id, holdsPlaceholder(auth->ClientSecret) ? std::string() : auth->ClientSecret};
  }
  return {};
}

// An empty id means no client is known yet, so it is ruled out before the Google and
// supplied-client cases.
bool usesSharedRedirect(std::string_view canonicalURL, const std::optional<MCPAuth>& auth, std::string_view clientID) {
  if (clientID.empty() || isKolvaneXApp(canonicalURL)) return false;
  if (googleResource(canonicalURL) || sameClient(std::string(clientID), builtinClients().GoogleClientID)) return true;
  return auth && auth->Supplied;
}

bool sessionClientOK(std::string_view canonicalURL, std::string_view clientID) {
  if (isKolvaneXApp(canonicalURL)) return sameClient(std::string(clientID), builtinClients().XClientID);
  if (googleResource(canonicalURL)) return sameClient(std::string(clientID), builtinClients().GoogleClientID);
  return true;
}

std::string shippedSecret(std::string_view clientID) {
  auto clients = builtinClients();
  if (sameClient(std::string(clientID), clients.GoogleClientID)) return clients.GoogleClientSecret;
  return {};
}

// Configured scopes replace the resource's list instead of joining it. serverScopes adds only the
// refresh words: with no configured scopes, a resource list of " read " and "read" and a server
// list of "write" and "offline_access" give "read" and "offline_access".
std::vector<std::string> loginScopes(const std::optional<MCPAuth>& auth,
                                     const std::optional<std::vector<std::string>>& resourceScopes,
                                     const std::optional<std::vector<std::string>>& serverScopes) {
  std::vector<std::string> source;
  if (auth && !auth->Scopes.empty())
    source = auth->Scopes;
  else if (resourceScopes)
    source = *resourceScopes;
  std::vector<std::string> out;
  for (const auto& raw : source) {
    std::string s = trim(raw);
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  // Refresh tokens: X's word "offline.access", and the standard "offline_access" of OpenID
  // Connect servers, which grant no refresh token without it.
  for (const char* word : {"offline.access", "offline_access"})
    if (serverScopes && std::find(serverScopes->begin(), serverScopes->end(), word) != serverScopes->end() &&
        std::find(out.begin(), out.end(), word) == out.end())
      out.push_back(word);
  return out;
}

std::vector<std::string> hostScopes(std::string_view canonicalURL, std::vector<std::string> scopes) {
  const std::string base(kGoogleScopeBase);
  std::string host = serverHost(canonicalURL);
  if (host == kBigQueryHost) return {base + "/auth/bigquery"};
  if (host == kGmailHost) return {base + "/auth/gmail.readonly", base + "/auth/gmail.compose"};
  if (host == kCalendarHost)
    return {base + "/auth/calendar.calendarlist.readonly", base + "/auth/calendar.events.freebusy",
            base + "/auth/calendar.events.readonly"};
  // Compares the whole address, so the caller must pass the canonical form for these scopes to be
  // removed.
  if (canonicalURL == kXMCPURL)
    std::erase_if(scopes, [](const std::string& s) {
      return s == "developer.billing.write" || s == "developer.write" || s == "tweet.write";
    });
  return scopes;
}

}  // namespace connectors
