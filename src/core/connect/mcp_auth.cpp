#include "connect/mcp_auth.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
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

// ---- One form POST over libcurl ----

struct HTTPAnswer {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string body;
  bool full = false;
};

size_t writeCapped(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t bytes = size * n;
  size_t room = kMaxTokenAnswer - sink->body.size();
  if (bytes > room) {
    sink->body.append(data, room);
    sink->full = true;
    return 0;  // stops the transfer: the rest is left unread
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Wakes the multi handle from the cancelling thread; the handle may be gone by then.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

base::Result<HTTPAnswer> postForm(const base::Context& parent, const std::string& url, const std::string& body,
                                  const std::string& user, const std::string& password) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  base::Context ctx = parent.WithTimeout(kRefreshTimeout);
  if (auto e = ctx.Err()) return base::Fail(*e);

  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  if (!easy) return fail("curl_easy_init failed", base::ErrorKind::Io);
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  h = curl_slist_append(h, "Accept: application/json");
  headers.reset(h);
  Sink sink;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCapped);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (!password.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
  }

  CURLM* multi = curl_multi_init();
  if (!multi) return fail("curl_multi_init failed", base::ErrorKind::Io);
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  uint64_t cb = ctx.OnCancel([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!ctx.Done()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued))
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    if (finished) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  ctx.RemoveCallback(cb);
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (!finished) return base::Fail(*ctx.Err());
  if (result == CURLE_OPERATION_TIMEDOUT) return fail(base::kDeadlineText, base::ErrorKind::Deadline);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.full))
    return fail(curl_easy_strerror(result), base::ErrorKind::Io);
  HTTPAnswer a;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(sink.body);
  return a;
}

std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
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
  j["expiry"] = base::FormatRFC3339Nano(s.Expiry);
  if (!s.Scopes.empty()) j["scopes"] = s.Scopes;
  return j;
}

base::Status FromJSON(const Json& j, remoteSessionRecord& s) {
  base::ObjectReader r(j);
  for (auto [key, field] : {std::pair{"url", &s.URL}, {"clientId", &s.ClientID}, {"clientSecret", &s.ClientSecret},
                            {"accessToken", &s.AccessToken}, {"refreshToken", &s.RefreshToken},
                            {"tokenUrl", &s.TokenURL}})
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
  std::string body = "client_id=" + formEscape(session.ClientID) + "&grant_type=refresh_token&refresh_token=" +
                     formEscape(session.RefreshToken);
  if (!session.URL.empty()) body += "&resource=" + formEscape(session.URL);
  auto answer = postForm(ctx, trim(session.TokenURL), body, session.ClientID, std::string(clientSecret));
  if (!answer) return base::Fail(answer.error());
  auto parsed = base::ParseJSON(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    std::string code;
    if (parsed && parsed->is_object()) (void)base::ObjectReader(*parsed).Get("error", code);
    bool refused = (answer->status == 400 || answer->status == 401) &&
                   (code == "invalid_grant" || code == "invalid_client");
    return fail(kLoginUnfinishedText, base::ErrorKind::Other, refused ? kRefusedCode : static_cast<int>(answer->status));
  }
  std::string access, refresh;
  int64_t expiresIn = 0;
  if (!parsed || !parsed->is_object()) return fail(kLoginUnfinishedText, base::ErrorKind::Invalid);
  base::ObjectReader r(*parsed);
  if (!r.Get("access_token", access) || !r.Get("refresh_token", refresh) || !r.Get("expires_in", expiresIn) ||
      trim(access).empty())
    return fail(kLoginUnfinishedText, base::ErrorKind::Invalid);
  remoteSessionRecord next = session;
  next.AccessToken = access;
  if (!refresh.empty()) next.RefreshToken = refresh;
  next.Expiry = expiresIn > 0 ? after(base::Time::Now(), std::chrono::seconds(expiresIn)).Local() : base::Time{};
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
  std::lock_guard lk(authMu);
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
