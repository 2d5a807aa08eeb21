#include "connect/mcp_auth.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "net/http.h"
#include "oauth/oauth.h"
#include "store/disk.h"
#include "connect/extensions.h"
#include "connect/mcp_clients.h"
#include "connect/mcp_policy.h"
#include "connect/mcp_settings.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

// Guards mcp-auth.json, held across a refresh request. Never held while the settings lock is
// taken.
std::mutex authMu;

std::mutex pluginSourceMu;
PluginServerSource pluginSource;

// Marks an error of refreshAccess as a refusal that ends the session.
constexpr int kRefusedCode = -1;

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

tl::unexpected<Error> fail(std::string_view text, base::ErrorKind kind = base::ErrorKind::Other, int code = 0) {
  return base::Fail(std::string(text), kind, code);
}

base::Time after(base::Time t, std::chrono::seconds d) {
  t.sec += d.count();
  return t;
}

bool refreshable(const remoteSessionRecord& s) {
  return !s.RefreshToken.empty() && !s.TokenURL.empty() && !s.ClientID.empty();
}

bool freshAt(const base::Time& now, const remoteSessionRecord& s) {
  return !s.AccessToken.empty() && (s.Expiry.IsZero() || s.Expiry > after(now, kExpiryLeeway));
}

// Same canonical address (both must have one).
bool sameAddress(std::string_view a, std::string_view b) {
  auto ca = canonicalServerURL(a);
  auto cb = canonicalServerURL(b);
  return ca && cb && *ca == *cb;
}

struct authFile {
  std::vector<remoteSessionRecord> sessions;
};

base::Status FromJSON(const Json& j, authFile& f) { return base::ObjectReader(j).Get("sessions", f.sessions); }

}  // namespace

// ---- The token store ---------------------------------------------------------------------------

Json ToJSON(const remoteSessionRecord& s) {
  Json j = Json::object();
  j["url"] = s.URL;
  j["clientId"] = s.ClientID;
  if (!s.ClientSecret.empty()) j["clientSecret"] = s.ClientSecret;
  j["accessToken"] = s.AccessToken;
  if (!s.RefreshToken.empty()) j["refreshToken"] = s.RefreshToken;
  j["tokenUrl"] = s.TokenURL;
  if (!s.TokenAuth.empty()) j["tokenAuth"] = s.TokenAuth;
  j["expiry"] = base::FormatRFC3339Nano(s.Expiry);
  if (!s.Scopes.empty()) j["scopes"] = s.Scopes;
  return j;
}

base::Status FromJSON(const Json& j, remoteSessionRecord& s) {
  base::ObjectReader r(j);
  for (auto [key, field] : {std::pair{"url", &s.URL}, {"clientId", &s.ClientID}, {"clientSecret", &s.ClientSecret},
                            {"accessToken", &s.AccessToken}, {"refreshToken", &s.RefreshToken},
                            {"tokenUrl", &s.TokenURL}, {"tokenAuth", &s.TokenAuth}})
    if (auto st = r.Get(key, *field); !st) return st;
  if (auto st = r.Get("expiry", s.Expiry); !st) return st;
  return r.Get("scopes", s.Scopes);
}

bool sessionUsable(const base::Time& now, const remoteSessionRecord& s) {
  if (s.AccessToken.empty()) return false;
  return freshAt(now, s) || refreshable(s);
}

remoteSessionRecord sessionRecord(const remoteSessionRecord& s) {
  remoteSessionRecord c = s;
  if (!c.Expiry.IsZero()) c.Expiry = c.Expiry.UTC();
  return c;
}

base::Result<std::vector<remoteSessionRecord>> readRemoteAuth(const fs::path& root) {
  if (root.empty()) return fail(kNoRootText);
  auto text = base::ReadFile(root / "mcp-auth.json");
  if (!text) {
    if (text.error().Is(base::ErrorKind::NotFound)) return std::vector<remoteSessionRecord>{};
    return base::Fail(text.error());
  }
  authFile f;
  if (auto s = base::DecodeText(*text, f); !s) return base::Fail(s.error());
  return std::move(f.sessions);
}

base::Status writeRemoteAuth(const fs::path& root, const std::vector<remoteSessionRecord>& sessions) {
  if (root.empty()) return fail(kNoRootText);
  Json list = Json::array();
  for (const auto& s : sessions) list.push_back(ToJSON(s));
  Json doc = Json::object();
  doc["sessions"] = std::move(list);
  std::string bytes = base::MarshalEscaped(doc, 2);
  bytes.push_back('\n');
  base::AtomicOptions opt;
  opt.tempPrefix = ".mcp-auth-";
  opt.tempSuffix = ".json";
  return base::WriteAtomic(root / "mcp-auth.json", bytes, 0600, opt);
}

base::Status StoreRemoteSession(const fs::path& root, remoteSessionRecord session) {
  auto canon = canonicalServerURL(session.URL);
  // Tokens are kept only for addresses they may be sent to.
  if (!canon || !allowedAuthURL(*canon) || trim(session.AccessToken).empty()) return fail(kSessionNotSavedText);
  session.URL = *canon;
  std::lock_guard lk(authMu);
  auto sessions = readRemoteAuth(root);
  if (!sessions) return fail(kSessionNotSavedText);
  std::erase_if(*sessions, [&](const remoteSessionRecord& s) { return s.URL == *canon; });
  sessions->push_back(sessionRecord(session));
  return writeRemoteAuth(root, *sessions);
}

base::Status ForgetRemote(const fs::path& root, std::string_view serverURL) {
  auto canon = canonicalServerURL(serverURL);
  if (!canon) return base::Ok();
  if (root.empty()) return fail(kNoRootText);
  std::lock_guard lk(authMu);
  auto sessions = readRemoteAuth(root);
  if (!sessions) return base::Fail(sessions.error());
  std::erase_if(*sessions, [&](const remoteSessionRecord& s) { return s.URL == *canon; });
  return writeRemoteAuth(root, *sessions);
}

bool RemoteReady(const fs::path& root, std::string_view serverURL) {
  auto canon = canonicalServerURL(serverURL);
  if (!canon || !allowedAuthURL(*canon)) return false;
  std::lock_guard lk(authMu);
  auto sessions = readRemoteAuth(root);
  if (!sessions) return false;
  auto now = base::Time::Now();
  return std::any_of(sessions->begin(), sessions->end(), [&](const remoteSessionRecord& s) {
    return s.URL == *canon && sessionClientOK(*canon, s.ClientID) && sessionUsable(now, s);
  });
}

// ---- Refresh -----------------------------------------------------------------------------------

bool refreshRefused(const base::Error& e) { return e.code == kRefusedCode; }

base::Result<remoteSessionRecord> refreshAccess(const base::Context& ctx, std::string_view clientSecret,
                                                const remoteSessionRecord& session) {
  // A token endpoint we may never talk to will not become one: the session cannot be refreshed.
  if (!allowedAuthURL(session.TokenURL)) return fail(kLoginUnfinishedText, base::ErrorKind::Invalid, kRefusedCode);
  oauth::Config cfg;
  cfg.ClientID = session.ClientID;
  cfg.ClientSecret = std::string(clientSecret);
  cfg.TokenURL = trim(session.TokenURL);
  oauth::Params extra;
  if (!session.URL.empty()) extra.emplace_back("resource", session.URL);
  if (auto style = oauth::StyleFromMethod(session.TokenAuth)) {
    // The client authenticates as it did for the code exchange.
    cfg.Style = *style;
    if (cfg.Style != oauth::AuthStyle::None && clientSecret.empty()) cfg.Style = oauth::AuthStyle::None;
  } else if (clientSecret.empty()) {
    cfg.Style = oauth::AuthStyle::None;
  } else {
    // A session stored before the method was kept: HTTP Basic, the client id in the body as well.
    cfg.Style = oauth::AuthStyle::InHeader;
    extra.emplace_back("client_id", session.ClientID);
  }
  net::Client client;
  auto token = oauth::Refresh(ctx.WithTimeout(kRefreshTimeout), client, cfg, session.RefreshToken, extra);
  if (!token) {
    const base::Error& e = token.error();
    if (e.Is(base::ErrorKind::Canceled) || e.Is(base::ErrorKind::Deadline) || e.Is(base::ErrorKind::Io))
      return base::Fail(e);
    if (auto refusal = oauth::RefusalOf(e)) {
      bool refused = (refusal->status == 400 || refusal->status == 401) &&
                     (refusal->code == "invalid_grant" || refusal->code == "invalid_client");
      return fail(kLoginUnfinishedText, base::ErrorKind::Other, refused ? kRefusedCode : refusal->status);
    }
    return fail(kLoginUnfinishedText, base::ErrorKind::Invalid);
  }
  remoteSessionRecord next = session;
  next.AccessToken = token->AccessToken;
  if (!token->RefreshToken.empty()) next.RefreshToken = token->RefreshToken;
  next.Expiry = token->Expiry.IsZero() ? base::Time{} : token->Expiry.Local();
  return next;
}

void SetPluginServerSource(PluginServerSource source) {
  std::lock_guard lk(pluginSourceMu);
  pluginSource = std::move(source);
}

std::optional<MCPAuth> pluginAuthFor(const fs::path& root, std::string_view canonicalURL) {
  PluginServerSource source;
  {
    std::lock_guard lk(pluginSourceMu);
    source = pluginSource;
  }
  std::vector<MCPServer> servers = source ? source(root) : AllExtensionServers(root);
  for (const auto& s : servers) {
    auto c = canonicalServerURL(s.URL);
    if (c && *c == canonicalURL && s.Auth) return s.Auth;
  }
  return std::nullopt;
}

std::optional<std::string> accessFor(const base::Context& ctx, const fs::path& root, const MCPServer& server) {
  auto canon = canonicalServerURL(server.URL);
  if (!canon || !allowedAuthURL(*canon)) return std::nullopt;
  // Another refresh holds the lock for its whole request: a turn waits for it only as long as its
  // own context allows.
  std::unique_lock lk(authMu, std::defer_lock);
  while (!lk.try_lock()) {
    if (ctx.Done()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto sessions = readRemoteAuth(root);
  if (!sessions) return std::nullopt;
  auto it = std::find_if(sessions->begin(), sessions->end(),
                         [&](const remoteSessionRecord& s) { return s.URL == *canon; });
  if (it == sessions->end()) return std::nullopt;
  auto drop = [&] {
    sessions->erase(it);
    if (auto w = writeRemoteAuth(root, *sessions); !w) base::LogCause("没能写入 MCP 登录状态", w.error().message);
    return std::nullopt;
  };
  if (!sessionClientOK(*canon, it->ClientID)) return drop();
  if (freshAt(base::Time::Now(), *it)) return it->AccessToken;
  if (!refreshable(*it)) return drop();

  std::string secret = it->ClientSecret;
  if (secret.empty() && server.Auth && !holdsPlaceholder(server.Auth->ClientSecret)) secret = server.Auth->ClientSecret;
  if (secret.empty())
    if (auto pa = pluginAuthFor(root, *canon); pa && !holdsPlaceholder(pa->ClientSecret)) secret = pa->ClientSecret;
  // The built-in secret goes only to the endpoint of the service it belongs to.
  if (secret.empty() && sameAddress(it->TokenURL, builtinClients().GoogleTokenURL)) secret = shippedSecret(it->ClientID);

  auto next = refreshAccess(ctx, secret, *it);
  if (!next) {
    base::LogCause("MCP 登录状态没能刷新", next.error().message);
    // Only a clear refusal ends the session; a failure that may pass keeps it for the next turn.
    if (refreshRefused(next.error())) return drop();
    return std::nullopt;
  }
  *it = *next;
  std::string token = next->AccessToken;
  // The new token is good for this turn even when it could not be kept.
  if (auto w = writeRemoteAuth(root, *sessions); !w) base::LogCause("没能写入 MCP 登录状态", w.error().message);
  return token;
}

// ---- Binding before a turn -------------------------------------------------------------------

BoundServers BindRemoteTokens(const base::Context* ctx, const fs::path& root, const std::vector<MCPServer>& servers,
                              const std::vector<std::string>& selected) {
  base::Context bg = ctx ? *ctx : base::Context::Background();
  std::set<std::string> chosen;
  for (const auto& id : selected)
    if (auto t = trim(id); !t.empty()) chosen.insert(t);
  BoundServers out;
  for (const auto& s : servers) {
    std::string id = trim(s.ID);
    auto r = resolveServer(root, s);
    if (NeedsLogin(s) && !r.ok) {
      out.NeedUser.push_back(id);
      continue;
    }
    bool required = NeedsToken(s) || needsSession(s);
    bool optional = !required && OffersLogin(s) && hostClass(serverHost(s.URL)) == kHostOptional;
    if (required || optional) {
      auto token = accessFor(bg, root, r.server);
      if (!token && required) {
        out.NeedUser.push_back(id);
        continue;
      }
      if (token) r.server.AccessToken = *token;
    }
    r.server.ID = id;
    if (chosen.count(id)) out.Selected.push_back(id);
    out.Servers.push_back(std::move(r.server));
  }
  return out;
}

}  // namespace connectors
