#include "connect/mcp_auth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "connect/mcp_clients.h"
#include "connect/mcp_policy.h"
#include "connect/mcp_settings.h"
#include "testing/support.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

base::Time inSeconds(int64_t s) {
  base::Time t = base::Time::Now();
  t.sec += s;
  return t;
}

remoteSessionRecord typed(std::string url, std::string token) {
  remoteSessionRecord s;
  s.URL = std::move(url);
  s.AccessToken = std::move(token);
  return s;
}

std::vector<std::string> urls(const std::vector<remoteSessionRecord>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.URL);
  return out;
}

class MCPTokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    BuiltinClients c;
    c.XClientID = "x-app";
    c.GoogleClientID = "google-app";
    c.GoogleClientSecret = "google-secret";
    SetBuiltinClients(c);
  }
  void TearDown() override { SetBuiltinClients(BuiltinClients{}); }
  TempDir dir;
  fs::path root() const { return dir.path(); }
};

TEST_F(MCPTokenStore, StoreReplacesByCanonicalURLAndForgets) {
  ASSERT_TRUE(StoreRemoteSession(root(), typed("https://a.example.com/mcp", "t1")));
  ASSERT_TRUE(StoreRemoteSession(root(), typed("https://b.example.com/mcp", "t2")));
  ASSERT_TRUE(StoreRemoteSession(root(), typed("HTTPS://A.Example.com/mcp/?q=1", "t3")));
  auto list = readRemoteAuth(root());
  ASSERT_TRUE(list);
  EXPECT_EQ(urls(*list), (std::vector<std::string>{"https://b.example.com/mcp", "https://a.example.com/mcp"}));
  EXPECT_EQ((*list)[1].AccessToken, "t3");
  EXPECT_TRUE((*list)[1].Expiry.IsZero());
  EXPECT_EQ((*list)[1].ClientID, "");
  EXPECT_TRUE(RemoteReady(root(), "https://a.example.com/mcp/"));
  EXPECT_EQ(Mode(root() / "mcp-auth.json"), 0600u);

  EXPECT_EQ(StoreRemoteSession(root(), typed("https://a.example.com/mcp", "  ")).error().message, "登录状态没能保存。");
  EXPECT_EQ(StoreRemoteSession(root(), typed("ftp://a/", "t")).error().message, "登录状态没能保存。");
  // Tokens are kept only for addresses they may travel to.
  EXPECT_EQ(StoreRemoteSession(root(), typed("http://a.example.com/mcp", "t")).error().message,
            "登录状态没能保存。");
  ASSERT_TRUE(StoreRemoteSession(root(), typed("http://127.0.0.1:9/mcp", "t")));

  std::string before = ReadFile(root() / "mcp-auth.json");
  ASSERT_TRUE(ForgetRemote(root(), "https://none.example.com/mcp"));
  EXPECT_EQ(ReadFile(root() / "mcp-auth.json"), before);
  ASSERT_TRUE(ForgetRemote(root(), "https://A.example.com/mcp"));
  EXPECT_FALSE(RemoteReady(root(), "https://a.example.com/mcp"));
  EXPECT_TRUE(ForgetRemote(root(), "not a url"));
  EXPECT_EQ(ForgetRemote("", "https://a.example.com/mcp").error().message, "还没有配置目录。");

  WriteFile(root() / "mcp-auth.json", "[");
  EXPECT_EQ(StoreRemoteSession(root(), typed("https://a.example.com/mcp", "t")).error().message,
            "登录状态没能保存。");
  EXPECT_FALSE(RemoteReady(root(), "https://b.example.com/mcp"));
}

TEST_F(MCPTokenStore, UsableSessions) {
  auto now = base::Time::Now();
  remoteSessionRecord s = typed("https://a.example.com/mcp", "t");
  EXPECT_TRUE(sessionUsable(now, s));  // no expiry
  s.Expiry = inSeconds(20);
  EXPECT_FALSE(sessionUsable(now, s));
  s.RefreshToken = "r";
  s.TokenURL = "https://auth.example.com/token";
  EXPECT_FALSE(sessionUsable(now, s));  // no client id
  s.ClientID = "c";
  EXPECT_TRUE(sessionUsable(now, s));
  s.AccessToken = "";
  EXPECT_FALSE(sessionUsable(now, s));
  s.AccessToken = "t";
  s.RefreshToken = "";
  s.Expiry = inSeconds(60);
  EXPECT_TRUE(sessionUsable(now, s));

  // A session read back with any offset; the X server refuses a foreign client.
  WriteFile(root() / "mcp-auth.json", R"({"sessions":[
    {"url":"https://api.x.com/mcp","clientId":"other","accessToken":"t","tokenUrl":"","expiry":"0001-01-01T00:00:00Z"},
    {"url":"https://a.example.com/mcp","clientId":"","accessToken":"t","tokenUrl":"","expiry":"2999-01-01T08:00:00+08:00"}]})");
  EXPECT_FALSE(RemoteReady(root(), "https://api.x.com/mcp"));
  EXPECT_TRUE(RemoteReady(root(), "https://a.example.com/mcp"));
  auto list = readRemoteAuth(root());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].Expiry, *base::ParseRFC3339("2999-01-01T00:00:00Z"));
}

// A token endpoint on 127.0.0.1 that records what it was sent.
class TokenEndpoint {
 public:
  TokenEndpoint() {
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mu_);
      ++calls_;
      if (hold_) released_.wait_for(lk, std::chrono::seconds(10), [this] { return !hold_; });
      body_ = req.body;
      authorization_ = req.get_header_value("Authorization");
      contentType_ = req.get_header_value("Content-Type");
      accept_ = req.get_header_value("Accept");
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TokenEndpoint() {
    hold(false);
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // While held, requests wait for the release before they are answered.
  void hold(bool on) {
    {
      std::lock_guard lk(mu_);
      hold_ = on;
    }
    released_.notify_all();
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string body() {
    std::lock_guard lk(mu_);
    return body_;
  }
  std::string authorization() {
    std::lock_guard lk(mu_);
    return authorization_;
  }
  std::string contentType() {
    std::lock_guard lk(mu_);
    return contentType_;
  }
  std::string accept() {
    std::lock_guard lk(mu_);
    return accept_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;
  int status_ = 200;
  std::string answer_ = "{}";
  int calls_ = 0;
  std::string body_, authorization_, contentType_, accept_;
};

class MCPRefresh : public MCPTokenStore {
 protected:
  TokenEndpoint endpoint;
  const std::string serverURL = "https://api.example.com/mcp";

  // An extension server that needs a signed-in session.
  MCPServer server() const {
    MCPServer s;
    s.ID = " api ";
    s.URL = serverURL + "/";
    s.FromPlugin = true;
    return s;
  }

  remoteSessionRecord expired() const {
    remoteSessionRecord s;
    s.URL = serverURL;
    s.ClientID = "cid";
    s.ClientSecret = "sec";
    s.AccessToken = "old";
    s.RefreshToken = "r1";
    s.TokenURL = endpoint.url();
    s.Expiry = inSeconds(20).UTC();  // inside the margin: counts as expired
    s.Scopes = {"read"};
    return s;
  }

  void seed(const remoteSessionRecord& s) {
    ASSERT_TRUE(writeRemoteAuth(root(), {typed("https://first.example.com/mcp", "f"), s}));
  }
};

TEST_F(MCPRefresh, ExpiredSessionIsRefreshedInPlace) {
  seed(expired());
  endpoint.answer(200, R"({"access_token":"new","token_type":"bearer","expires_in":3600})");
  auto token = accessFor(base::Context::Background(), root(), server());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "new");
  EXPECT_EQ(endpoint.body(),
            "client_id=cid&grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fapi.example.com%2Fmcp");
  EXPECT_EQ(endpoint.authorization(), "Basic Y2lkOnNlYw==");
  EXPECT_EQ(endpoint.contentType(), "application/x-www-form-urlencoded");
  EXPECT_EQ(endpoint.accept(), "application/json");

  auto list = readRemoteAuth(root());
  ASSERT_TRUE(list);
  ASSERT_EQ(urls(*list), (std::vector<std::string>{"https://first.example.com/mcp", serverURL}));
  const auto& s = (*list)[1];
  EXPECT_EQ(s.AccessToken, "new");
  EXPECT_EQ(s.RefreshToken, "r1");  // kept: the answer had none
  EXPECT_EQ(s.ClientSecret, "sec");
  EXPECT_EQ(s.Scopes, std::vector<std::string>{"read"});
  EXPECT_GT(s.Expiry, inSeconds(3500));
  EXPECT_LT(s.Expiry, inSeconds(3700));
  EXPECT_EQ(Mode(root() / "mcp-auth.json"), 0600u);

  // Now fresh: no second request.
  EXPECT_EQ(*accessFor(base::Context::Background(), root(), server()), "new");
  EXPECT_EQ(endpoint.calls(), 1);

  auto bound = BindRemoteTokens(nullptr, root(), {server()}, {"api", " "});
  ASSERT_EQ(bound.Servers.size(), 1u);
  EXPECT_EQ(bound.Servers[0].ID, "api");
  EXPECT_EQ(bound.Servers[0].AccessToken, "new");
  EXPECT_EQ(bound.Selected, std::vector<std::string>{"api"});
  EXPECT_TRUE(bound.NeedUser.empty());
}

TEST_F(MCPRefresh, NewRefreshTokenAndNoExpiry) {
  auto s = expired();
  s.ClientSecret = "";
  seed(s);
  endpoint.answer(200, R"({"access_token":"n2","refresh_token":"r2","expires_in":0})");
  ASSERT_EQ(*accessFor(base::Context::Background(), root(), server()), "n2");
  EXPECT_EQ(endpoint.authorization(), "");  // no secret: no Basic credentials
  auto list = readRemoteAuth(root());
  EXPECT_EQ((*list)[1].RefreshToken, "r2");
  EXPECT_TRUE((*list)[1].Expiry.IsZero());
}

TEST_F(MCPRefresh, OnlyAClearRefusalEndsTheSession) {
  struct Case {
    int status;
    const char* body;
    bool removed;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", true},
      {401, R"({"error":"invalid_client"})", true},
      {503, "busy", false},
      {429, R"({"error":"slow_down"})", false},
      {400, R"({"error":"invalid_request"})", false},
      {403, R"({"error":"invalid_grant"})", false},
      {200, "not json", false},
      {200, R"({"access_token":"  "})", false},
  };
  for (const auto& c : cases) {
    seed(expired());
    endpoint.answer(c.status, c.body);
    EXPECT_FALSE(accessFor(base::Context::Background(), root(), server())) << c.status << c.body;
    auto list = readRemoteAuth(root());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.removed ? 1u : 2u) << c.status << c.body;
    if (!c.removed) {
      EXPECT_EQ((*list)[1].AccessToken, "old");
    }
  }

  // A refused grant: the next turn names the server as needing the user.
  seed(expired());
  endpoint.answer(400, R"({"error":"invalid_grant","error_description":"revoked"})");
  auto bound = BindRemoteTokens(nullptr, root(), {server()}, {"api"});
  EXPECT_TRUE(bound.Servers.empty());
  EXPECT_TRUE(bound.Selected.empty());
  EXPECT_EQ(bound.NeedUser, std::vector<std::string>{"api"});
  EXPECT_FALSE(RemoteReady(root(), serverURL));
}

TEST_F(MCPRefresh, TokenEndpointOnPlainHTTPElsewhereGetsNothing) {
  auto s = expired();
  s.TokenURL = "http://token.example.com:" + std::to_string(endpoint.port()) + "/token";
  auto r = refreshAccess(base::Context::Background(), "sec", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "登录没有完成。");
  EXPECT_TRUE(refreshRefused(r.error()));
  EXPECT_EQ(endpoint.calls(), 0);
  // Such a session can never be refreshed: it is dropped.
  seed(s);
  EXPECT_FALSE(accessFor(base::Context::Background(), root(), server()));
  EXPECT_EQ(readRemoteAuth(root())->size(), 1u);
  EXPECT_EQ(endpoint.calls(), 0);
}

TEST_F(MCPRefresh, TransportFailureKeepsSession) {
  auto s = expired();
  s.TokenURL = "http://127.0.0.1:1/token";
  seed(s);
  auto r = refreshAccess(base::Context::Background(), "", s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(refreshRefused(r.error()));
  EXPECT_FALSE(accessFor(base::Context::Background(), root(), server()));
  EXPECT_EQ(readRemoteAuth(root())->size(), 2u);
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  s.TokenURL = endpoint.url();
  EXPECT_TRUE(refreshAccess(ctx, "", s).error().Is(base::ErrorKind::Canceled));
  EXPECT_EQ(endpoint.calls(), 0);
}

TEST_F(MCPRefresh, CancelDuringRequestKeepsSession) {
  seed(expired());
  endpoint.hold(true);
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    while (endpoint.calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel();
  });
  auto token = accessFor(ctx, root(), server());
  canceller.join();
  endpoint.hold(false);
  EXPECT_FALSE(token);
  EXPECT_EQ(readRemoteAuth(root())->size(), 2u);
  auto deadline = base::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  endpoint.hold(true);
  auto r = refreshAccess(deadline, "", expired());
  endpoint.hold(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Deadline));
}

// A turn binding tokens while another refresh holds the sign-in lock gives up with its context.
TEST_F(MCPRefresh, BindingWaitsForAnotherRefreshOnlyWithinItsContext) {
  seed(expired());
  endpoint.hold(true);
  std::thread other([&] { (void)accessFor(base::Context::Background(), root(), server()); });
  while (endpoint.calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !rescued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!rescued.exchange(true)) endpoint.hold(false);
  });
  auto limited = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto bound = BindRemoteTokens(&limited, root(), {server()}, {"api"});
  bool inTime = !rescued.exchange(true);
  endpoint.hold(false);
  other.join();
  watchdog.join();
  EXPECT_TRUE(inTime) << "the binding waited for the other refresh";
  EXPECT_EQ(bound.NeedUser, std::vector<std::string>{"api"});
}

TEST_F(MCPRefresh, BuiltinSecretOnlyToItsOwnEndpoint) {
  auto s = expired();
  s.ClientID = "google-app";
  s.ClientSecret = "";
  seed(s);
  endpoint.answer(200, R"({"access_token":"g1","expires_in":60})");
  ASSERT_TRUE(accessFor(base::Context::Background(), root(), server()));
  EXPECT_EQ(endpoint.authorization(), "");

  auto c = builtinClients();
  c.GoogleTokenURL = endpoint.url();
  SetBuiltinClients(c);
  seed(s);
  ASSERT_TRUE(accessFor(base::Context::Background(), root(), server()));
  EXPECT_EQ(endpoint.authorization(), "Basic Z29vZ2xlLWFwcDpnb29nbGUtc2VjcmV0");
}

TEST_F(MCPRefresh, SecretFromServerAuthOrExtension) {
  auto s = expired();
  s.ClientSecret = "";
  endpoint.answer(200, R"({"access_token":"n","expires_in":60})");
  auto srv = server();
  srv.Auth = MCPAuth{"cid", "${SECRET}", {}, false};
  SetPluginServerSource([this](const fs::path&) {
    MCPServer p;
    p.ID = "p";
    p.URL = "HTTPS://api.example.com/mcp";
    p.Auth = MCPAuth{"cid", "sec", {}, false};
    return std::vector<MCPServer>{p};
  });
  seed(s);
  ASSERT_TRUE(accessFor(base::Context::Background(), root(), srv));
  EXPECT_EQ(endpoint.authorization(), "Basic Y2lkOnNlYw==");  // the placeholder is skipped
  SetPluginServerSource(nullptr);
}

TEST_F(MCPRefresh, BindingRules) {
  // An X session of a foreign client is dropped on first use.
  remoteSessionRecord x = typed(std::string(kXMCPURL), "xt");
  x.ClientID = "other";
  ASSERT_TRUE(writeRemoteAuth(root(), {x}));
  MCPServer xs;
  xs.ID = "x";
  xs.URL = std::string(kXMCPURL);
  xs.Auth = MCPAuth{"", "", {"tweet.read"}, false};
  auto b = BindRemoteTokens(nullptr, root(), {xs}, {});
  EXPECT_EQ(b.NeedUser, std::vector<std::string>{"x"});
  EXPECT_TRUE(readRemoteAuth(root())->empty());

  // An optional host runs without a session and gets the token when there is one.
  MCPServer opt;
  opt.ID = "shop";
  opt.URL = "https://mcp.shopify.dev/mcp";
  opt.FromPlugin = true;
  b = BindRemoteTokens(nullptr, root(), {opt}, {"shop"});
  ASSERT_EQ(b.Servers.size(), 1u);
  EXPECT_EQ(b.Servers[0].AccessToken, "");
  ASSERT_TRUE(StoreRemoteSession(root(), typed(opt.URL, "st")));
  b = BindRemoteTokens(nullptr, root(), {opt}, {"shop"});
  ASSERT_EQ(b.Servers.size(), 1u);
  EXPECT_EQ(b.Servers[0].AccessToken, "st");

  // Missing required settings name the server even when not selected; a plain global server is
  // ready without any token; a personal-token server needs its token.
  MCPServer tmpl;
  tmpl.ID = "db";
  tmpl.URL = "https://${HOST}/mcp";
  MCPServer plain;
  plain.ID = "fs";
  plain.Command = "npx";
  MCPServer pat;
  pat.ID = "gh";
  pat.URL = "https://gh.example.com/mcp";
  pat.Headers = std::map<std::string, std::string>{{"Authorization", "Bearer ${GH_TOKEN}"}};
  b = BindRemoteTokens(nullptr, root(), {tmpl, plain, pat, opt}, {"fs", "shop", "gh"});
  EXPECT_EQ(b.NeedUser, (std::vector<std::string>{"db", "gh"}));
  ASSERT_EQ(b.Servers.size(), 2u);
  EXPECT_EQ(b.Servers[0].ID, "fs");
  EXPECT_EQ(b.Selected, (std::vector<std::string>{"fs", "shop"}));
  ASSERT_TRUE(SaveServerSettings(root(), {{"header:Authorization", "Bearer pat"}}, pat));
  b = BindRemoteTokens(nullptr, root(), {pat}, {});
  ASSERT_EQ(b.Servers.size(), 1u);
  EXPECT_EQ(b.Servers[0].AccessToken, "pat");
  EXPECT_FALSE(b.Servers[0].Headers);  // the placeholder header is not sent; the token is
}

// Save, clear, ready and store at once on one folder: the two locks keep every file whole and
// never wait on each other.
TEST_F(MCPTokenStore, ConcurrentSettingsAndTokens) {
  MCPServer s;
  s.ID = "svc";
  s.URL = "https://svc.example.com/mcp";
  s.Headers = std::map<std::string, std::string>{{"Authorization", "Bearer ${T}"}, {"X-K", "${K}"}};
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!SaveServerSettings(root(), {{"header:X-K", "v" + std::to_string(i)}, {"header:Authorization", "t"}}, s))
        ++failures;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!ClearServerSettings(root(), s)) ++failures;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)RemoteReady(root(), s.URL);
      (void)FieldFilled(root(), {"header:X-K", "API 密钥", true}, s);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!StoreRemoteSession(root(), typed("https://other" + std::to_string(i % 3) + ".example.com/mcp", "o")))
        ++failures;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(readSettingsFile(root()));
  auto list = readRemoteAuth(root());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);
  EXPECT_TRUE(RemoteReady(root(), s.URL));
}

}  // namespace
}  // namespace connectors
