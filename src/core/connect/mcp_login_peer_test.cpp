// Sign-in against a real authorisation server (testing/peers/oauth-server.mjs, on the MCP SDK's
// auth router) that also serves an MCP server behind bearer authentication.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "store/disk.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_login.h"
#include "mcp/client.h"
#include "mcp/http.h"
#include "testing/node_peer.h"
#include "testing/support.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

using testing_support::NodePeer;
using testing_support::TempDir;

// Runs the authorisation server as a Node process with a request log in its own temporary
// directory, so the tests can check what actually arrived at the server. The directory is declared
// before the process: it has to exist when the constructor builds the log path, and it is removed
// only after the process object is gone.
class OAuthPeer {
 public:
  explicit OAuthPeer(std::vector<std::string> args) {
    args.insert(args.begin(), {"--log", (dir_ / "requests.jsonl").string()});
    peer_ = std::make_unique<NodePeer>("peers/oauth-server.mjs", args);
  }
  int port() const { return peer_->port(); }
  std::string base() const { return peer_->base(); }
  std::string mcpURL() const { return base() + "/mcp"; }
  // The logged requests of one kind ("authorize", "token", "register").
  std::vector<base::Json> requests(const std::string& at) const {
    // The log is read from its start on each call, so the result grows over the peer's life and
    // keeps the order of arrival. A test that signs in twice against one peer therefore looks at
    // the last entry or at a fixed index.
    std::vector<base::Json> out;
    std::istringstream in(testing_support::ReadFile(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // Lines that do not parse or are not objects are skipped rather than failing the read.
      auto j = base::ParseJSON(line);
      if (j && j->is_object() && j->value("at", "") == at) out.push_back(*j);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<NodePeer> peer_;
};

// A status of 0 with an empty body means that browse gave up: no answer, an address it refuses to
// visit, or too many redirects.
struct Page {
  int status = 0;
  std::string body;
};

// The browser: GETs the URL and follows redirects as long as they stay on loopback over http.
Page browse(std::string url) {
  // At most eight requests, so a redirect loop ends in an empty Page instead of hanging the test.
  for (int hop = 0; hop < 8; ++hop) {
    auto scheme = url.find("://");
    if (url.compare(0, 7, "http://") != 0) return {};
    auto pathAt = url.find('/', scheme + 3);
    std::string authority = url.substr(scheme + 3, pathAt - scheme - 3);
    std::string path = pathAt == std::string::npos ? "/" : url.substr(pathAt);
    // The last colon separates the port, because an IPv6 authority has colons of its own:
    // "[::1]:4000" gives host "[::1]" and port 4000. The URL must name its port explicitly, since
    // std::stoi throws on text without a number.
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    int port = std::stoi(authority.substr(colon + 1));
    // The brackets belong to the URL syntax only; the comparison below and the HTTP client take
    // the bare address "::1".
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") return {};
    // Browsers resolve "localhost" to loopback themselves; a minimal root may have no /etc/hosts.
    httplib::Client c(host == "localhost" ? "127.0.0.1" : host, port);
    // The client does not follow redirects by default, which lets the loop check each new address
    // before it is visited.
    auto r = c.Get(path);
    if (!r) return {};
    if (r->status >= 300 && r->status < 400 && r->has_header("Location")) {
      url = r->get_header_value("Location");
      // A Location that is only a path stays on the same host and port, so it is completed with
      // the current authority.
      if (!url.empty() && url[0] == '/') url = "http://" + authority + url;
      continue;
    }
    return {r->status, r->body};
  }
  return {};
}

// Returns the decoded value, so a percent-encoded redirect_uri comes back as a URL that can be
// visited directly. A missing query or key gives an empty string.
std::string queryParam(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return {};
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

// Stands in for the user's browser and records what it was asked to open. The visit is
// synchronous: the function returns only after the redirect chain has ended, the callback request
// included, so the callback must already be served while open runs.
struct Browser {
  std::vector<std::string> opened;
  std::vector<Page> pages;
  // Visited before the authorisation URL (relative to the redirect URI).
  std::vector<std::string> strayHits;
  OpenBrowserFunc func() {
    // The lambda holds a pointer to this Browser, which must outlive the sign-in that uses it.
    return [this](const std::string& url) -> base::Status {
      opened.push_back(url);
      std::string redirect = queryParam(url, "redirect_uri");
      // Stray pages are recorded before the sign-in's own page, so with three stray hits the real
      // result is pages[3].
      for (const auto& q : strayHits) pages.push_back(browse(redirect + q));
      pages.push_back(browse(url));
      return base::Ok();
    };
  }
};

// Auth stays unset, so a sign-in to this server has to register a client first; the test with a
// known client fills Auth in afterwards.
MCPServer remote(const std::string& url) {
  MCPServer s;
  s.ID = "remote";
  s.URL = url;
  return s;
}

// The limit covers everything done with the context, including the wait for the callback, so a
// sign-in that never comes back fails the test instead of blocking it.
base::Context shortContext() { return base::Context::Background().WithTimeout(std::chrono::seconds(20)); }

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port at 0, which makes the kernel choose an unused port on bind;
  // getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(LoginRemotePeer, RegistersSignsInAndTheTokenListsTools) {
  OAuthPeer as({});
  ASSERT_NE(as.port(), 0);
  TempDir root;
  Browser browser;
  // Stray hits first: a wrong state, a refusal with a wrong state, no state at all.
  browser.strayHits = {"?code=forged&state=wrong", "?error=access_denied&state=wrong", "?code=forged"};
  auto ctx = shortContext();
  // The trailing slash is deliberate input: the stored session and the resource parameter are
  // expected below without it.
  auto st = LoginRemote(&ctx, root.path(), browser.func(), remote(as.mcpURL() + "/"));
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(browser.opened.size(), 1u);
  // Three stray hits plus the real visit. The stray pages must not show the success text, and the
  // sign-in must still be waiting when the real callback arrives.
  ASSERT_EQ(browser.pages.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(browser.pages[i].body.find("授权完成！"), std::string::npos);
  EXPECT_EQ(browser.pages[3].status, 200);
  EXPECT_NE(browser.pages[3].body.find("授权完成！"), std::string::npos);

  auto sessions = readRemoteAuth(root.path());
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& s = sessions->front();
  EXPECT_EQ(s.URL, as.mcpURL());
  EXPECT_EQ(s.TokenURL, as.base() + "/token");
  EXPECT_EQ(s.Scopes, (std::vector<std::string>{"mcp:tools", "offline.access"}));
  EXPECT_FALSE(s.AccessToken.empty());
  EXPECT_FALSE(s.RefreshToken.empty());
  EXPECT_EQ(s.ClientSecret, "");  // a public client
  EXPECT_FALSE(s.Expiry.IsZero());

  auto reg = as.requests("register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["body"]["token_endpoint_auth_method"], "none");
  EXPECT_EQ(reg[0]["body"]["client_name"], "Kolvane");
  EXPECT_EQ(reg[0]["body"]["scope"], "mcp:tools offline.access");
  auto authz = as.requests("authorize");
  ASSERT_EQ(authz.size(), 1u);
  EXPECT_EQ(authz[0]["client_id"], s.ClientID);
  EXPECT_EQ(authz[0]["query"]["code_challenge_method"], "S256");
  EXPECT_EQ(authz[0]["query"]["resource"], as.mcpURL());
  EXPECT_EQ(authz[0]["query"]["scope"], "mcp:tools offline.access");
  EXPECT_EQ(authz[0]["scopes"], base::Json::array({"mcp:tools", "offline.access"}));
  std::string redirect = authz[0]["redirect_uri"].get<std::string>();
  // Only the start is compared, because a registered client gets a system-chosen port. rfind with
  // position 0 can match at the beginning only.
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
  auto tok = as.requests("token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0]["body"]["grant_type"], "authorization_code");
  EXPECT_EQ(tok[0]["body"]["resource"], as.mcpURL());
  EXPECT_EQ(tok[0]["body"]["client_id"], s.ClientID);
  EXPECT_FALSE(tok[0]["body"].contains("client_secret"));
  EXPECT_EQ(tok[0]["body"]["redirect_uri"], redirect);
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 per character is
  // 42.67, rounded up. It is also the shortest verifier PKCE allows.
  EXPECT_EQ(tok[0]["body"]["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(tok[0]["verifier_matches"], true);

  // The stored token opens the MCP server.
  mcp::HTTPOptions opt;
  std::string bearer = "Bearer " + s.AccessToken;
  // The header text is captured by value, so the callback does not depend on the local string.
  opt.prepare = [bearer](net::Request& r) { r.headers.emplace_back("Authorization", bearer); };
  auto session = mcp::Session::Connect(ctx, mcp::NewStreamableTransport(as.mcpURL(), opt), {"kolvane", "0.1.0"});
  ASSERT_TRUE(session) << session.error().message;
  auto tools = (*session)->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().message;
  std::vector<std::string> names;
  for (const auto& t : tools->tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"whoami", "ping"}));
  auto who = (*session)->CallTool(ctx, "whoami", base::Json::object());
  ASSERT_TRUE(who) << who.error().message;
  ASSERT_EQ(who->content.size(), 1u);
  // The tool answers with the client id, which ties the accepted token to the client registered in
  // this sign-in.
  EXPECT_EQ(who->content[0].text, s.ClientID);
  (*session)->Close();

  // An expired token is refreshed; the server rotates the refresh token.
  auto expired = s;
  expired.Expiry = base::Time::Now();
  // A minute in the past, so the token counts as expired without any waiting and accessFor has to
  // refresh it.
  expired.Expiry.sec -= 60;
  ASSERT_TRUE(writeRemoteAuth(root.path(), {expired}));
  auto fresh = accessFor(ctx, root.path(), remote(as.mcpURL()));
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, s.AccessToken);
  auto after = readRemoteAuth(root.path());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_NE(after->front().RefreshToken, s.RefreshToken);
  auto refresh = as.requests("token");
  // The log still holds the code exchange as entry 0; the refresh is entry 1.
  ASSERT_EQ(refresh.size(), 2u);
  EXPECT_EQ(refresh[1]["body"]["grant_type"], "refresh_token");
  EXPECT_EQ(refresh[1]["body"]["resource"], as.mcpURL());
}

TEST(LoginRemotePeer, KnownClientsOnTheirFixedPortsKeepTheirSecretOut) {
  OAuthPeer as({"--client", "ext-client:ext-secret", "--prm-root-only"});
  ASSERT_NE(as.port(), 0);
  TempDir root;
  MCPServer server = remote(as.mcpURL());
  server.Auth = MCPAuth{"ext-client", "ext-secret", {"mcp:tools"}, false};
  // The ports are process-wide variables shared with other tests. Restoring them in a destructor
  // also covers the early returns of the ASSERT macros.
  struct Restore {
    int ext = extensionLoginPort.load(), shared = sharedLoginPort.load();
    ~Restore() {
      extensionLoginPort = ext;
      sharedLoginPort = shared;
    }
  } restore;
  // Free ports replace the fixed ones, so the test does not depend on 17321 and 8787 being unused
  // on the machine.
  sharedLoginPort = freePort();
  int port = freePort();
  extensionLoginPort = port;

  // A client id typed by the user signs in through the shared port; one that came with the
  // extension through its own. Neither secret is stored.
  for (bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "typed" : "extension");
    server.Auth->Supplied = typed;
    Browser browser;
    auto ctx = shortContext();
    auto st = LoginRemote(&ctx, root.path(), browser.func(), server);
    ASSERT_TRUE(st) << st.error().message;
    auto authz = as.requests("authorize");
    ASSERT_FALSE(authz.empty());
    int expected = typed ? sharedLoginPort.load() : port;
    // Both rounds write to the same log, hence back(). A known client is redirected to
    // "localhost", whereas a registered one comes back to 127.0.0.1.
    EXPECT_EQ(authz.back()["redirect_uri"], "http://localhost:" + std::to_string(expected) + "/callback");
    auto tok = as.requests("token");
    ASSERT_FALSE(tok.empty());
    EXPECT_EQ(tok.back()["body"]["client_secret"], "ext-secret");  // the server lists client_secret_post
    auto sessions = readRemoteAuth(root.path());
    ASSERT_TRUE(sessions);
    // Still one record after the second round: signing in again to the same server replaces its
    // session instead of adding another.
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().ClientID, "ext-client");
    // The secret was sent in the token request above, yet the stored session leaves it empty. A
    // secret obtained by registration is kept instead, as the next test checks.
    EXPECT_EQ(sessions->front().ClientSecret, "");
    EXPECT_EQ(sessions->front().Scopes, (std::vector<std::string>{"mcp:tools", "offline.access"}));
  }
  EXPECT_TRUE(as.requests("register").empty());

  // Another program on that port: the sign-in names it and never opens the browser.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // past the sign-in's TIME_WAIT
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The loop's last round left Supplied false, so this sign-in uses the extension port, which is
  // the one occupied here. Swapping the order of the rounds would make it try the shared port.
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  Browser unused;
  auto ctx = shortContext();
  auto st = LoginRemote(&ctx, root.path(), unused.func(), server);
  ::close(held);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "登录端口被占用。请关掉占用 " + std::to_string(port) + " 端口的程序后再试。");
  // The listener is opened before the browser, so a busy port fails without sending the user to a
  // page that could not return.
  EXPECT_TRUE(unused.opened.empty());
}

TEST(LoginRemotePeer, RefusalRegisteredSecretAndServersWithoutAClient) {
  {
    OAuthPeer as({"--deny"});
    ASSERT_NE(as.port(), 0);
    TempDir root;
    Browser browser;
    auto ctx = shortContext();
    auto st = LoginRemote(&ctx, root.path(), browser.func(), remote(as.mcpURL()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kLoginDeniedText);
    ASSERT_EQ(browser.pages.size(), 1u);
    EXPECT_NE(browser.pages[0].body.find("<h1>登录被拒绝。</h1>"), std::string::npos);
    // A refused sign-in leaves no session file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(root / "mcp-auth.json"));
  }
  {
    OAuthPeer as({"--no-register"});
    ASSERT_NE(as.port(), 0);
    TempDir root;
    Browser browser;
    auto ctx = shortContext();
    auto st = LoginRemote(&ctx, root.path(), browser.func(), remote(as.mcpURL()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kNoClientText);
    // Without a client id and without registration there is no authorisation address to build, so
    // the failure comes before any browser visit.
    EXPECT_TRUE(browser.opened.empty());
  }
  {
    // A registered client's secret is kept with the session (and sent in the form body).
    OAuthPeer as({"--register-secret"});
    ASSERT_NE(as.port(), 0);
    TempDir root;
    Browser browser;
    auto ctx = shortContext();
    auto st = LoginRemote(&ctx, root.path(), browser.func(), remote(as.mcpURL()));
    ASSERT_TRUE(st) << st.error().message;
    auto sessions = readRemoteAuth(root.path());
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_FALSE(sessions->front().ClientSecret.empty());
    auto tok = as.requests("token");
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_EQ(tok[0]["body"]["client_secret"], sessions->front().ClientSecret);
  }
  {
    // No metadata where the server has none: nothing to sign in with.
    OAuthPeer as({});
    ASSERT_NE(as.port(), 0);
    TempDir root;
    Browser browser;
    auto ctx = shortContext();
    auto st = LoginRemote(&ctx, root.path(), browser.func(), remote(as.base() + "/elsewhere"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kNoLoginAddressText);
  }
}

// The names of the tools the token opens, or the error.
std::string toolsWith(const std::string& url, const std::string& token) {
  // Failures are returned as text too, so a comparison with "whoami ping" prints the reason when
  // the token is not accepted.
  auto ctx = shortContext();
  mcp::HTTPOptions opt;
  std::string bearer = "Bearer " + token;
  opt.prepare = [bearer](net::Request& r) { r.headers.emplace_back("Authorization", bearer); };
  auto session = mcp::Session::Connect(ctx, mcp::NewStreamableTransport(url, opt), {"kolvane", "0.1.0"});
  if (!session) return "error: " + session.error().message;
  auto tools = (*session)->ListTools(ctx);
  (*session)->Close();
  if (!tools) return "error: " + tools.error().message;
  std::string names;
  for (const auto& t : tools->tools) names += (names.empty() ? "" : " ") + t.name;
  return names;
}

// An unreadable store, or one without exactly one session, gives a default record.
remoteSessionRecord storedSession(const fs::path& root) {
  auto sessions = readRemoteAuth(root);
  if (!sessions || sessions->size() != 1) return {};
  return sessions->front();
}

// Makes the stored session's access token expired, so that the next use refreshes it.
void expire(const fs::path& root) {
  auto s = storedSession(root);
  s.Expiry = base::Time::Now();
  s.Expiry.sec -= 60;
  // ASSERT_TRUE returns without a value, so it needs a void function. It leaves only this helper;
  // the calling test carries on.
  ASSERT_TRUE(writeRemoteAuth(root, {s}));
}

TEST(LoginRemotePeer, ServersThatNameScopesAndMetadataInOtherPlaces) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> scope;  // the authorisation request's scope; nullopt: none sent
    bool consent;                      // prompt=consent
  };
  // In the last two cases the resource side names mcp:tools alone and the offline scope is
  // expected on top of it. The OpenID server also lists openid, which must not be requested, and
  // its offline_access brings prompt=consent.
  std::vector<Case> cases = {
      {"no scopes listed anywhere", {"--scopes", ""}, std::nullopt, false},
      {"metadata at the root naming the origin", {"--prm-root-origin"}, "mcp:tools offline.access", false},
      {"metadata and scope only through the 401",
       {"--prm-challenge-only", "--prm-scopes", "", "--challenge-scope", "mcp:tools"},
       "mcp:tools offline.access",
       false},
      {"an OpenID Connect server with offline_access",
       {"--scopes", "openid mcp:tools offline_access", "--prm-scopes", "mcp:tools"},
       "mcp:tools offline_access",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthPeer as(c.args);
    ASSERT_NE(as.port(), 0);
    TempDir root;
    Browser browser;
    auto ctx = shortContext();
    auto st = LoginRemote(&ctx, root.path(), browser.func(), remote(as.mcpURL()));
    ASSERT_TRUE(st) << st.error().message;
    auto authz = as.requests("authorize");
    ASSERT_EQ(authz.size(), 1u);
    const auto& query = authz[0]["query"];
    if (c.scope) {
      // The fallback "(none)" makes a missing scope parameter show up differently from an empty
      // one.
      EXPECT_EQ(query.value("scope", "(none)"), *c.scope);
    } else {
      EXPECT_FALSE(query.contains("scope"));
      EXPECT_FALSE(as.requests("register").at(0)["body"].contains("scope"));
    }
    EXPECT_EQ(query.value("prompt", ""), c.consent ? "consent" : "");
    auto s = storedSession(root.path());
    EXPECT_EQ(toolsWith(as.mcpURL(), s.AccessToken), "whoami ping");
  }
}

TEST(LoginRemotePeer, LifetimesInAnyFormSurviveRotatingRefreshes) {
  for (std::string lifetime : {"string", "float"}) {
    SCOPED_TRACE(lifetime);
    OAuthPeer as({"--lifetime", lifetime});
    ASSERT_NE(as.port(), 0);
    TempDir root;
    Browser browser;
    auto ctx = shortContext();
    ASSERT_TRUE(LoginRemote(&ctx, root.path(), browser.func(), remote(as.mcpURL())));
    auto first = storedSession(root.path());
    // A zero Expiry would mean that the lifetime in the token answer had not been understood.
    ASSERT_FALSE(first.Expiry.IsZero());
    // Each refresh rotates the refresh token; the next one must use the new token or the user
    // is signed out.
    std::set<std::string> refreshTokens = {first.RefreshToken};
    // Two rounds are needed: the first refresh uses the token from the sign-in, and only the
    // second shows that the rotated token was stored and used.
    for (int round = 0; round < 2; ++round) {
      expire(root.path());
      auto token = accessFor(ctx, root.path(), remote(as.mcpURL()));
      ASSERT_TRUE(token) << "round " << round;
      auto s = storedSession(root.path());
      EXPECT_EQ(s.AccessToken, *token);
      EXPECT_GT(s.Expiry, base::Time::Now());
      // insert reports false for a token already in the set, so each refresh must have stored one
      // not seen before.
      EXPECT_TRUE(refreshTokens.insert(s.RefreshToken).second);
      EXPECT_EQ(toolsWith(as.mcpURL(), *token), "whoami ping");
    }
    EXPECT_TRUE(RemoteReady(root.path(), as.mcpURL()));
  }
}

TEST(LoginRemotePeer, RegisteredClientAuthenticatesItsOwnWayOnExchangeAndRefresh) {
  for (std::string method : {"client_secret_post", "client_secret_basic"}) {
    SCOPED_TRACE(method);
    OAuthPeer as({"--register-method", method});
    ASSERT_NE(as.port(), 0);
    TempDir root;
    Browser browser;
    auto ctx = shortContext();
    auto st = LoginRemote(&ctx, root.path(), browser.func(), remote(as.mcpURL()));
    ASSERT_TRUE(st) << st.error().message;
    auto s = storedSession(root.path());
    // The registered method is stored with the session, because a refresh has only the stored
    // record to tell it how this client authenticates.
    EXPECT_EQ(s.TokenAuth, method);
    EXPECT_FALSE(s.ClientSecret.empty());
    expire(root.path());
    auto token = accessFor(ctx, root.path(), remote(as.mcpURL()));
    ASSERT_TRUE(token);
    auto tok = as.requests("token");
    ASSERT_EQ(tok.size(), 2u);
    // Entry 0 is the code exchange and entry 1 the refresh. Both must use the same method: with
    // basic the secret travels in the Authorization header and not in the body, with post the
    // other way round.
    for (const auto& t : tok) {
      bool basic = method == "client_secret_basic";
      EXPECT_EQ(t["authorization"], basic ? "basic" : "absent");
      EXPECT_EQ(t["body"].contains("client_secret"), !basic);
    }
    EXPECT_EQ(tok[1]["body"]["grant_type"], "refresh_token");
    EXPECT_EQ(toolsWith(as.mcpURL(), *token), "whoami ping");
  }
}

}  // namespace
}  // namespace connectors
