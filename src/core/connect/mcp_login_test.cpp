/*
 * Exercises the MCP sign-in from the loopback callback listener through metadata discovery to the
 * refusals of LoginRemote. The sockets and HTTP servers are real ones on this machine: the
 * callback tests run waitForCallback on a second thread while the test thread sends the requests a
 * browser would, and the discovery tests read documents from a local host whose contents they swap
 * between steps. The login ports and built-in clients are settings shared across tests, so a test
 * that changes them puts the old values back. Many steps build on documents or ports left by the
 * step before, so their order matters.
 */
#include "connect/mcp_login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "store/disk.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_clients.h"
#include "testing/local_server.h"
#include "testing/support.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

// A listening TCP socket held by the test, standing in for another program on that port.
class HeldPort {
 public:
  // With port 0 the kernel picks a free port, and getsockname reads back which one. A failed
  // socket, bind or listen leaves fd_ at -1 and port_ at 0, so callers check ok() before they use
  // port().
  HeldPort(int family, const char* host, int port = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 4) != 0) {
      // Closed here because the destructor skips a negative fd_, so resetting it first would leak
      // the descriptor.
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The temporary lives only until the end of this expression, so the probe leaves nothing bound.
bool ipv6Loopback() { return HeldPort(AF_INET6, "::1").ok(); }

// Changes a port setting for the length of a scope. Two guards on one slot may nest: the later one
// saves the value set by the earlier one, and destruction in reverse order brings back the
// original.
struct ScopedPort {
  std::atomic<int>& slot;
  int saved;
  ScopedPort(std::atomic<int>& s, int port) : slot(s), saved(s.load()) { slot = port; }
  ~ScopedPort() { slot = saved; }
};

// waitForCallback on a task of its own; the test plays the browser.
struct Waiting {
  // Must stay declared before result. Members are destroyed in reverse order, and destroying a
  // std::async future waits for its task, which still uses ctx.
  base::Context ctx = base::Context::Background().WithCancel();
  std::future<base::Result<callbackHit>> result;
  Waiting(callbackListener& l, std::string state, std::function<base::Status()> open = [] { return base::Ok(); }) {
    // The task keeps this and a reference to the listener, so a Waiting must stay where it was
    // built and the listener must outlive it. The state and the open callback are copied into the
    // task.
    result = std::async(std::launch::async, [this, &l, state, open] { return waitForCallback(ctx, l, state, open); });
  }
  // Without the cancel, a test that leaves early on a failed ASSERT could hang while result is
  // destroyed, since no callback would come to end the wait.
  ~Waiting() { ctx.Cancel(); }
};

// Polls until the callback route answers (the server starts on the waiting task).
httplib::Result getWhenUp(httplib::Client& c, const std::string& path) {
  // Any HTTP answer ends the loop, a 404 included; only a request that got no answer is tried
  // again. 500 tries with 10 ms pauses give the server about five seconds, after which one last
  // Get hands its outcome to the caller.
  for (int i = 0; i < 500; ++i) {
    auto r = c.Get(path);
    if (r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return c.Get(path);
}

TEST(CallbackRoute, OnlyGETOfTheCallbackWithTheSentStateEndsTheWait) {
  auto opened = listenLoopback();
  ASSERT_TRUE(opened) << opened.error().message;
  int port = opened->listener->Port();
  EXPECT_EQ(opened->redirectURI, "http://127.0.0.1:" + std::to_string(port) + "/callback");
  Waiting w(*opened->listener, "the-state");
  httplib::Client c("127.0.0.1", port);

  // The right state and a code on another path must not count as a hit. This first request goes
  // through getWhenUp, so the ones after it can rely on a running server.
  auto other = getWhenUp(c, "/elsewhere?state=the-state&code=x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto post = c.Post("/callback?state=the-state&code=x", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "method");
  // Hits with another state, or none, are answered but do not end the wait: a refusal included.
  for (const char* path : {"/callback?code=x&state=other", "/callback?code=x", "/callback?error=access_denied&state=x",
                           "/callback?error=access_denied"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->body.find("授权完成！"), std::string::npos) << path;
  }
  // A zero wait only asks whether the task has finished. A timeout means that none of the requests
  // above ended it.
  EXPECT_EQ(w.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The escaped space has to arrive decoded, so the code is compared with "the code" below.
  auto ok = c.Get("/callback?code=the%20code&state=the-state");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(ok->body.find("<h1>授权完成！</h1>"), std::string::npos);
  auto hit = w.result.get();
  ASSERT_TRUE(hit) << hit.error().message;
  EXPECT_EQ(hit->code, "the code");
  EXPECT_EQ(hit->state, "the-state");
  // The server is gone once the wait returned.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/callback"));
}

TEST(CallbackRoute, RefusalCancellationAndBrowserFailure) {
  {
    auto opened = listenLoopback();
    ASSERT_TRUE(opened);
    Waiting w(*opened->listener, "s1");
    httplib::Client c("127.0.0.1", opened->listener->Port());
    // The state matches here, so unlike the refusals carrying a foreign state this one ends the
    // wait: the browser gets a page and the caller gets an error.
    auto r = getWhenUp(c, "/callback?error=access_denied&state=s1");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<h1>登录被拒绝。</h1>"), std::string::npos);
    auto hit = w.result.get();
    ASSERT_FALSE(hit);
    EXPECT_EQ(hit.error().message, kLoginDeniedText);
  }
  {
    auto opened = listenLoopback();
    ASSERT_TRUE(opened);
    bool opened_browser = false;
    Waiting w(*opened->listener, "s2", [&] {
      opened_browser = true;
      return base::Ok();
    });
    // The cancel may land before the task has even started, and the open callback is expected to
    // run either way. The flag is read only after result.get(), which orders the task's write
    // before the read.
    w.ctx.Cancel();
    auto hit = w.result.get();
    ASSERT_FALSE(hit);
    EXPECT_EQ(hit.error().message, kLoginUnfinishedText);
    EXPECT_TRUE(opened_browser);
  }
  {
    auto opened = listenLoopback();
    ASSERT_TRUE(opened);
    int port = opened->listener->Port();
    // The opener's own text, "no display", does not reach the caller; kNoBrowserText takes its
    // place. The wait ends without any callback, and the port no longer answers.
    Waiting w(*opened->listener, "s3", [] { return base::Fail("no display"); });
    auto hit = w.result.get();
    ASSERT_FALSE(hit);
    EXPECT_EQ(hit.error().message, kNoBrowserText);
    EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/callback"));
  }
}

TEST(CallbackListener, FixedPortHeldElsewhereNamesThePort) {
  HeldPort held(AF_INET, "127.0.0.1");
  ASSERT_TRUE(held.ok());
  // Points the extension's login port at the socket held above, so the listener finds its fixed
  // port taken.
  ScopedPort ext(extensionLoginPort, held.port());
  auto l = defaultLoginListener("extension-client");
  ASSERT_FALSE(l);
  EXPECT_EQ(loginPortBusy("extension-client").message,
            "登录端口被占用。请关掉占用 " + std::to_string(held.port()) + " 端口的程序后再试。");

  // The shared port belongs to the X client id.
  auto saved = builtinClients();
  auto with = saved;
  with.XClientID = "x-client";
  // This setting outlives the test unless it is put back. The check before the restore is an
  // EXPECT, so a mismatch there still reaches the second SetBuiltinClients call.
  SetBuiltinClients(with);
  // The shared port must differ from the held one, or the message would match whichever of the two
  // settings it was built from. It is 1, or 2 when the held port is itself 1. The spaces around
  // the client id check that it is trimmed before it is compared.
  ScopedPort shared(sharedLoginPort, held.port() == 1 ? 2 : 1);
  EXPECT_EQ(loginPortBusy(" x-client ").message,
            "登录端口被占用。请关掉占用 " + std::to_string(sharedLoginPort.load()) + " 端口的程序后再试。");
  SetBuiltinClients(saved);
  // A typed client id signs in through the shared redirect even without a configured X client.
  EXPECT_EQ(loginPortBusy("typed-client", true).message,
            "登录端口被占用。请关掉占用 " + std::to_string(sharedLoginPort.load()) + " 端口的程序后再试。");
  // A second guard on the same slot, now pointing the shared port at the held socket. With the
  // typed flag set, even an empty client id goes to that port and fails.
  ScopedPort sharedHeld(sharedLoginPort, held.port());
  EXPECT_FALSE(defaultLoginListener("", true));
}

TEST(CallbackListener, TwoSignInsCannotShareAFixedPort) {
  // Port 0 yields a free number, which then serves as the fixed port for the two attempts below.
  auto first = listenLoopbackHosts(0);
  ASSERT_TRUE(first) << first.error().message;
  int port = (*first)->Port();
  auto second = listenFixed(port);
  EXPECT_FALSE(second);
  (*first)->Close();
  // Closing the first listener is enough to free the port. The redirect of a fixed port names
  // localhost, while listenLoopback announces 127.0.0.1.
  auto again = listenFixed(port);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->redirectURI, "http://localhost:" + std::to_string(port) + "/callback");
}

TEST(CallbackListener, BothLoopbacksOrIPv4Alone) {
  // Without the IPv6 address on this machine the callback still listens on IPv4.
  auto v4only = listenLoopbackHosts(0, "127.0.0.1", "2001:db8::1");
  ASSERT_TRUE(v4only) << v4only.error().message;
  EXPECT_EQ((*v4only)->Hosts(), std::vector<std::string>{"127.0.0.1"});
  {
    Waiting w(**v4only, "s");
    httplib::Client c("127.0.0.1", (*v4only)->Port());
    auto r = getWhenUp(c, "/callback?code=c4&state=s");
    ASSERT_TRUE(r);
    auto hit = w.result.get();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->code, "c4");
  }

  // The skip comes after the IPv4 half so that half still runs on machines without IPv6.
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto both = listenLoopbackHosts(0);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ((*both)->Hosts(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  {
    Waiting w(**both, "s");
    // The client connects to ::1 alone, so a hit proves that the second socket is served and not
    // merely bound.
    httplib::Client c("::1", (*both)->Port());
    auto r = getWhenUp(c, "/callback?code=c6&state=s");
    ASSERT_TRUE(r);
    auto hit = w.result.get();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->code, "c6");
  }

  // [::1] of the port held by another program: the fixed port is busy, and the IPv4 socket is let go.
  HeldPort held6(AF_INET6, "::1");
  ASSERT_TRUE(held6.ok());
  auto busy = listenLoopbackHosts(held6.port());
  ASSERT_FALSE(busy);
  HeldPort v4(AF_INET, "127.0.0.1", held6.port());
  EXPECT_TRUE(v4.ok());
}

TEST(Discovery, MetadataLocations) {
  // The host is lowercased, the port kept and the trailing slash dropped. The location specific to
  // the path comes first and the root second.
  EXPECT_EQ(protectedResourceURLs("https://Mcp.Example.com:8443/v1/mcp/"),
            (std::vector<std::string>{"https://mcp.example.com:8443/.well-known/oauth-protected-resource/v1/mcp",
                                      "https://mcp.example.com:8443/.well-known/oauth-protected-resource"}));
  // With no path the two locations would be the same, so only one is returned.
  EXPECT_EQ(protectedResourceURLs("https://mcp.example.com/"),
            std::vector<std::string>{"https://mcp.example.com/.well-known/oauth-protected-resource"});
  EXPECT_TRUE(protectedResourceURLs("mailto:a@b").empty());
  EXPECT_EQ(authServerMetadataURLs("https://as.example/"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server",
                                      "https://as.example/.well-known/openid-configuration"}));
  // An issuer with a path gives three candidates: the first two insert the well-known part before
  // /tenant/1, and the last appends it after the path.
  EXPECT_EQ(authServerMetadataURLs("https://as.example/tenant/1"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server/tenant/1",
                                      "https://as.example/.well-known/openid-configuration/tenant/1",
                                      "https://as.example/tenant/1/.well-known/openid-configuration"}));
}

// A metadata host of our own: each well-known location answers what the test put there, or 404.
class MetadataHost {
 public:
  MetadataHost() {
    // Looks the path up at request time, so put and clear take effect from the next request
    // without a restart. The lock is needed because the server answers on another thread than the
    // test's.
    srv_.Http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    // A 307 asks the client to repeat the same method and body, so one that followed it would send
    // the registration on to /elsewhere.
    srv_.Http().Post("/register", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/elsewhere", 307);
    });
    srv_.Start();
  }
  std::string base() const { return srv_.URL(); }
  void put(const std::string& path, const base::Json& doc) {
    std::lock_guard lk(mu_);
    docs_[path] = base::MarshalUTF8(doc);
  }
  void clear() {
    std::lock_guard lk(mu_);
    docs_.clear();
  }

 private:
  testing_support::LocalServer srv_;
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
};

TEST(Discovery, ResourceAndIssuerMustBeTheOnesAskedFor) {
  MetadataHost h;
  net::Client client;
  auto ctx = base::Context::Background();
  std::string resource = h.base() + "/mcp";
  std::string issuer = h.base() + "/";
  base::Json asMeta = {{"issuer", issuer},
                       {"authorization_endpoint", h.base() + "/authorize"},
                       {"token_endpoint", h.base() + "/token"},
                       {"token_endpoint_auth_methods_supported", {"client_secret_basic"}}};

  // The path-specific metadata describes another resource; the root location describes this one.
  h.put("/.well-known/oauth-protected-resource/mcp", {{"resource", h.base() + "/other"}, {"authorization_servers", {issuer}}});
  h.put("/.well-known/oauth-protected-resource", {{"resource", resource}, {"authorization_servers", {issuer}}});
  h.put("/.well-known/oauth-authorization-server", asMeta);
  // Success shows that a mismatched document at the path location does not stop discovery, which
  // goes on to the root.
  auto m = discoverRemoteAuth(ctx, resource, client);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->server.tokenEndpoint, h.base() + "/token");
  EXPECT_EQ(m->server.tokenEndpointAuthMethods, std::vector<std::string>{"client_secret_basic"});

  // The root location may name the origin; the path location must name the resource itself.
  h.clear();
  h.put("/.well-known/oauth-authorization-server", asMeta);
  h.put("/.well-known/oauth-protected-resource/mcp", {{"resource", h.base() + "/"}, {"authorization_servers", {issuer}}});
  EXPECT_FALSE(discoverRemoteAuth(ctx, resource, client));
  // The mismatched path document from the step above is still in place, so success rests on the
  // root one. The origin is accepted with and without its trailing slash.
  for (const std::string& origin : {h.base(), h.base() + "/"}) {
    h.put("/.well-known/oauth-protected-resource", {{"resource", origin}, {"authorization_servers", {issuer}}});
    m = discoverRemoteAuth(ctx, resource, client);
    ASSERT_TRUE(m) << origin << ": " << m.error().message;
  }
  h.put("/.well-known/oauth-protected-resource", {{"resource", h.base() + "/elsewhere"}, {"authorization_servers", {issuer}}});
  EXPECT_FALSE(discoverRemoteAuth(ctx, resource, client));

  // Only the OpenID location has the metadata.
  h.clear();
  h.put("/.well-known/oauth-protected-resource/mcp", {{"resource", resource}, {"authorization_servers", {issuer}}});
  h.put("/.well-known/openid-configuration", asMeta);
  m = discoverRemoteAuth(ctx, resource, client);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->server.authorizationEndpoint, h.base() + "/authorize");

  // Metadata that names another issuer is refused.
  auto other = asMeta;
  other["issuer"] = h.base() + "/tenant";
  // Replaces the only authorization server metadata on the host, so no other location can satisfy
  // the lookup.
  h.put("/.well-known/openid-configuration", other);
  EXPECT_FALSE(discoverRemoteAuth(ctx, resource, client));

  // No metadata at all: the issuer's own /authorize and /token, and no registration.
  h.clear();
  h.put("/.well-known/oauth-protected-resource/mcp", {{"resource", resource}, {"authorization_servers", {issuer}}});
  m = discoverRemoteAuth(ctx, resource, client);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->server.authorizationEndpoint, h.base() + "/authorize");
  EXPECT_EQ(m->server.tokenEndpoint, h.base() + "/token");
  EXPECT_EQ(m->server.registrationEndpoint, "");

  // An issuer on plain http away from loopback is never asked.
  h.put("/.well-known/oauth-protected-resource/mcp",
        {{"resource", resource}, {"authorization_servers", {"http://as.example.com/"}}});
  EXPECT_FALSE(discoverRemoteAuth(ctx, resource, client));

  // No metadata naming an authorization server, or none at all.
  h.put("/.well-known/oauth-protected-resource/mcp", {{"resource", resource}, {"authorization_servers", base::Json::array()}});
  EXPECT_FALSE(discoverRemoteAuth(ctx, resource, client));

  // Registration does not follow a redirect.
  auto reg = registerClient(ctx, client, h.base() + "/register", "http://127.0.0.1:1/callback", {"a"});
  ASSERT_FALSE(reg);
  // The code is the status of the redirect itself, which shows that the answer was reported and
  // not followed.
  EXPECT_EQ(reg.error().code, 307);
}

TEST(LoginRemote, EndpointsAwayFromHTTPSOrLoopbackAndMissingClient) {
  MetadataHost h;
  testing_support::TempDir root;
  std::string resource = h.base() + "/mcp";
  std::string issuer = h.base() + "/";
  h.put("/.well-known/oauth-protected-resource/mcp",
        {{"resource", resource}, {"authorization_servers", {issuer}}, {"scopes_supported", {"read"}}});
  // Checked once at the end: all three refusals below must come before the browser is opened.
  bool opened = false;
  auto open = [&](const std::string&) {
    opened = true;
    return base::Ok();
  };
  MCPServer s;
  s.URL = resource;
  // Only the authorization endpoint is unacceptable, being plain http on a host that is not
  // loopback. The token endpoint stays on the local host, so the error can be put down to the
  // first.
  h.put("/.well-known/oauth-authorization-server", {{"issuer", issuer},
                                                     {"authorization_endpoint", "http://as.example.com/authorize"},
                                                     {"token_endpoint", h.base() + "/token"}});
  auto st = LoginRemote(nullptr, root.path(), open, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoLoginAddressText);

  // Made-up endpoints and no client id: nothing to register with.
  h.clear();
  h.put("/.well-known/oauth-protected-resource/mcp",
        {{"resource", resource}, {"authorization_servers", {issuer}}, {"scopes_supported", {"read"}}});
  st = LoginRemote(nullptr, root.path(), open, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoClientText);

  // No scopes anywhere is no reason to stop: here only the missing client is.
  h.put("/.well-known/oauth-protected-resource/mcp", {{"resource", resource}, {"authorization_servers", {issuer}}});
  st = LoginRemote(nullptr, root.path(), open, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoClientText);
  EXPECT_FALSE(opened);
}

TEST(SignInPieces, StateAuthStyleAndPage) {
  auto a = randomState(), b = randomState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);

  using oauth::AuthStyle;
  // Without a secret the client id goes into the parameters, even when the server lists only the
  // basic method. With a secret, the header is used when basic is listed without post; an empty
  // list falls back to the parameters.
  EXPECT_EQ(tokenAuthStyle("", {"client_secret_basic"}), AuthStyle::InParams);
  EXPECT_EQ(tokenAuthStyle("s", {"client_secret_basic", "client_secret_post"}), AuthStyle::InParams);
  EXPECT_EQ(tokenAuthStyle("s", {"client_secret_basic"}), AuthStyle::InHeader);
  EXPECT_EQ(tokenAuthStyle("s", {}), AuthStyle::InParams);

  EXPECT_EQ(htmlText(R"(<a href="x">&</a>)"), "&lt;a href=&#34;x&#34;&gt;&amp;&lt;/a&gt;");
  // The message is escaped when it is put into the page, so markup in it shows as text.
  std::string page = callbackPage("<登录>");
  EXPECT_NE(page.find("<html lang=\"zh-Hans\">"), std::string::npos);
  EXPECT_NE(page.find("<h1>&lt;登录&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("您可以关闭此标签页"), std::string::npos);
  EXPECT_NE(page.find(R"(<a id="return" href="kolvane://open">返回 Kolvane</a>)"), std::string::npos);
  EXPECT_NE(page.find("function openKolvane()"), std::string::npos);
}

TEST(OpenInSystemBrowser, RefusesWhatIsNotAWebAddress) {
  // Covers a word that looks like a command-line option, a local file, a script, and plain http to
  // a host that is not loopback.
  for (const char* url : {"--help", "file:///etc/passwd", "javascript:alert(1)", "http://example.com/"}) {
    auto st = OpenInSystemBrowser(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().message, kNoBrowserText);
  }
}

// Each call gets one unusable argument and otherwise usable ones, so the message tells which check
// refused it: the empty root, the ftp address, or the null open callback.
TEST(LoginRemote, ChecksBeforeAnyRequest) {
  MCPServer s;
  s.URL = "https://mcp.example.com/mcp";
  auto open = [](const std::string&) { return base::Ok(); };
  auto st = LoginRemote(nullptr, "", open, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoRootText);
  MCPServer bad;
  bad.URL = "ftp://x";
  st = LoginRemote(nullptr, "/tmp", open, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoAddressText);
  st = LoginRemote(nullptr, "/tmp", nullptr, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoBrowserText);
}

}  // namespace
}  // namespace connectors
