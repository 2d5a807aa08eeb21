#pragma once
// OAuth sign-in to a remote MCP server: discovery of its authorisation server, dynamic client
// registration, PKCE, the loopback callback that receives the browser, the code exchange and the
// stored token session.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connect/mcp_server.h"
#include "net/http.h"
#include "oauth/oauth.h"

namespace connectors {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoBrowserText = "没能打开浏览器。";
inline constexpr std::string_view kNoLoginAddressText = "没能读到登录地址。";
inline constexpr std::string_view kNoCallbackText = "没能打开登录回调。";
inline constexpr std::string_view kNoClientText = "这个服务没有客户端编号，也没有开放注册。";
inline constexpr std::string_view kRegisterFailedText = "没能注册登录客户端。";
inline constexpr std::string_view kLoginStartFailedText = "没能开始登录。";
inline constexpr std::string_view kLoginDeniedText = "登录被拒绝。";
inline constexpr std::string_view kAuthorizedText = "授权完成！";

// Time limit of each request of a sign-in (metadata, registration, code exchange).
inline constexpr std::chrono::seconds kLoginRequestTimeout{20};
// How long open connections of the callback server may finish when it shuts down.
inline constexpr std::chrono::seconds kCallbackShutdownGrace{2};
// Bytes of a metadata or registration answer that are read.
inline constexpr size_t kMaxMetadataAnswer = 1 << 20;

// The fixed callback ports: the shared redirect (the X client, the Google client and typed client
// ids) and the one of client ids that came with an extension. Tests move them.
extern std::atomic<int> sharedLoginPort;     // 17321
extern std::atomic<int> extensionLoginPort;  // 8787

// The loopback sockets of one sign-in's callback: bound, served by waitForCallback, closed on
// destruction. Several sockets (127.0.0.1 and ::1) share one port.
class callbackListener {
 public:
  callbackListener();
  ~callbackListener();
  callbackListener(const callbackListener&) = delete;
  callbackListener& operator=(const callbackListener&) = delete;

  int Port() const;
  // The addresses it listens on ("127.0.0.1", "::1").
  std::vector<std::string> Hosts() const;
  // Stops serving and closes every socket; idempotent.
  void Close();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

struct openedListener {
  std::unique_ptr<callbackListener> listener;
  std::string redirectURI;
};

// Opens the callback listener for a client id: none gets a system-chosen port; the built-in X
// client, and every client that signs in through the shared redirect (sharedRedirect), the shared
// port, also when no X client is configured; any other id the extension port. Replaceable.
using LoginListenerFunc = std::function<base::Result<openedListener>(std::string_view clientID, bool sharedRedirect)>;
extern LoginListenerFunc loginListener;
base::Result<openedListener> defaultLoginListener(std::string_view clientID, bool sharedRedirect = false);
base::Result<openedListener> listenLoopback();
base::Result<openedListener> listenFixed(int port);
// Listens on v4Host:port, then on v6Host:port with the same port. A v6 address in use elsewhere is
// an error (the IPv4 socket is closed); a machine without the v6 address keeps IPv4 alone.
base::Result<std::unique_ptr<callbackListener>> listenLoopbackHosts(int port, std::string_view v4Host = "127.0.0.1",
                                                                    std::string_view v6Host = "::1");
// "登录端口被占用。请关掉占用 %s 端口的程序后再试。" with the client's fixed port.
base::Error loginPortBusy(std::string_view clientID, bool sharedRedirect = false);

// ---- Discovery ------------------------------------------------------------------------------

struct protectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorizationServers;
  std::optional<std::vector<std::string>> scopesSupported;
};

struct authServerMetadata {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;
  std::optional<std::vector<std::string>> scopesSupported;
  std::vector<std::string> tokenEndpointAuthMethods;
};

struct remoteAuthMetadata {
  protectedResourceMetadata resource;
  authServerMetadata server;
};

// The locations of the protected-resource metadata of a canonical server URL, path-specific first.
// Metadata must name the canonical URL as its resource; at the root location (rootLocation) the
// origin alone is accepted as well.
std::vector<std::string> protectedResourceURLs(std::string_view canonicalURL);
// The metadata locations of an issuer: OAuth first, then OpenID.
std::vector<std::string> authServerMetadataURLs(std::string_view issuer);
base::Result<protectedResourceMetadata> fetchProtectedResource(const base::Context& ctx, const net::Client& client,
                                                               const std::string& metadataURL,
                                                               std::string_view canonicalURL, bool rootLocation);
// nullopt when none of the locations has metadata (and nothing else failed).
base::Result<std::optional<authServerMetadata>> lookupAuthServer(const base::Context& ctx, const net::Client& client,
                                                                 const std::string& issuer);
// The Bearer challenge of the server's 401 to an unauthenticated first request; nullopt when it
// sent none (or could not be reached).
std::optional<std::map<std::string, std::string>> resourceChallenge(const base::Context& ctx, const net::Client& client,
                                                                    std::string_view canonicalURL);
// The well-known locations first; when they give nothing, the metadata address of the server's
// challenge. Metadata that lists no scopes takes the challenge's scope.
base::Result<remoteAuthMetadata> discoverRemoteAuth(const base::Context& ctx, std::string_view canonicalURL,
                                                    const net::Client& client);

struct registeredClient {
  std::string clientID;
  std::string clientSecret;
  std::string tokenEndpointAuthMethod;  // as the server registered it; may be empty
};
base::Result<registeredClient> registerClient(const base::Context& ctx, const net::Client& client,
                                              const std::string& endpoint, const std::string& redirectURI,
                                              const std::vector<std::string>& scopes);

// ---- The browser's way back -----------------------------------------------------------------

struct callbackHit {
  std::string code;
  std::string state;
  std::optional<base::Error> fail;
};

// 32 random bytes as unpadded base64url.
base::Result<std::string> randomState();
oauth::AuthStyle tokenAuthStyle(std::string_view clientSecret, const std::vector<std::string>& methods);

// Serves "/callback" on the listener, calls open, and waits for the browser to come back with the
// expected state (hits with any other state are answered and ignored) or for ctx to end. The
// server is shut down on every way out.
base::Result<callbackHit> waitForCallback(const base::Context& ctx, callbackListener& listener,
                                          const std::string& expectedState, const std::function<base::Status()>& open);

std::string callbackPage(std::string_view message);
std::string htmlText(std::string_view text);

// ---- Sign-in --------------------------------------------------------------------------------

// Opens a URL in the user's browser; returns once the browser was started.
using OpenBrowserFunc = std::function<base::Status(const std::string& url)>;
// The system's opener: xdg-open started with an argument vector (no shell), for the addresses a
// sign-in may open (https, or http on a loopback host).
base::Status OpenInSystemBrowser(const std::string& url);

// Signs in to the server (as PrepareLogin resolved it) and stores the token session. ctx may be
// null (no cancellation); the caller bounds the wait for the browser through it.
base::Status LoginRemote(const base::Context* ctx, const fs::path& root, const OpenBrowserFunc& open,
                         const MCPServer& server);

// A call was refused for want of scope (403, Bearer error="insufficient_scope"): signs in once
// more, asking for the signed-in session's scopes and those of the challenge, and returns the
// new access token. Fails without a signed-in session (a typed token) or without a named scope.
base::Result<std::string> StepUpRemote(const base::Context& ctx, const fs::path& root, const OpenBrowserFunc& open,
                                       const MCPServer& server, std::string_view challengeScope);

}  // namespace connectors
