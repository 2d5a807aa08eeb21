/*
 * Signs the program in to a remote MCP server with the OAuth authorization-code flow and stores
 * the resulting session. Discovery turns the server address into an authorization server, then a
 * loopback listener is bound so that the redirect address is known, and a client is registered
 * with that address when no id is configured. Only then does the browser open; the callback
 * handler passes the code to the waiting thread through a mutex-guarded slot. The code is
 * exchanged with the verifier and resource that belong to the browser request. Widening a session
 * repeats this path with a merged scope list.
 */
#include "connect/mcp_login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_clients.h"
#include "connect/mcp_policy.h"

extern char** environ;

namespace connectors {

// The connectors are built on the record store.
using namespace store;

// The fixed callback ports, loaded afresh at each fixedPortFor call. The first serves the shared
// redirect and the built-in X client, the second other client ids.
std::atomic<int> sharedLoginPort{17321};
std::atomic<int> extensionLoginPort{8787};

// loginRemote calls through this variable, so assigning another function changes how a sign-in
// gets its listener and redirect address.
LoginListenerFunc loginListener = defaultLoginListener;

namespace {

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

tl::unexpected<base::Error> fail(std::string_view text, base::ErrorKind kind = base::ErrorKind::Other) {
  return base::Fail(std::string(text), kind);
}

// ---- Loopback sockets ----

struct boundServer {
  std::unique_ptr<httplib::Server> svr = std::make_unique<httplib::Server>();
  std::string host;
  // Filled in by the socket-options callback when httplib creates the socket. It lives on the heap
  // because the struct is later moved into the listener's vector while the callback keeps its own
  // reference.
  std::shared_ptr<int> fd = std::make_shared<int>(-1);
  std::thread thread;
  // Tells Close() how to release the socket: through httplib's stop() when true, by closing the
  // descriptor directly when false.
  bool serving = false;
};

// A server bound to host:port (port 0: the system chooses); the bound port, or -1.
int bindServer(boundServer& b, const std::string& host, int port) {
  b.host = host;
  auto fd = b.fd;
  // SO_REUSEADDR only: with SO_REUSEPORT two sign-ins could share a fixed port and steal each
  // other's callbacks.
  b.svr->set_socket_options([fd](int sock) {
    *fd = sock;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // httplib takes this as seconds. Together with one request per connection it bounds how long an
  // idle or slow browser connection can delay the join in Close().
  auto grace = static_cast<time_t>(kCallbackShutdownGrace.count());
  b.svr->set_keep_alive_max_count(1);
  b.svr->set_keep_alive_timeout(grace);
  b.svr->set_read_timeout(grace, 0);
  b.svr->set_write_timeout(grace, 0);
  if (port == 0) return b.svr->bind_to_any_port(host);
  return b.svr->bind_to_port(host, port) ? port : -1;
}

// Why binding an IPv6 address failed, asked again of the system: httplib reports only failure.
int bindErrno6(const std::string& host, int port) {
  // Repeats the bind on a throwaway socket just to learn errno, and returns 0 if this second
  // attempt succeeds. Text that is not an IPv6 address is reported as EADDRNOTAVAIL, so the caller
  // treats it like a machine without that address.
  in6_addr addr{};
  if (::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return EADDRNOTAVAIL;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = addr;
  // errno is saved before close(), which may overwrite it.
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

int fixedPortFor(std::string_view clientID, bool sharedRedirect) {
  // An X client that is not configured matches nothing, so an empty id without the shared redirect
  // ends at the extension port. The id is trimmed first, since blanks around it would defeat the
  // comparison.
  return sharedRedirect || sameClient(trim(clientID), builtinClients().XClientID) ? sharedLoginPort.load()
                                                                                  : extensionLoginPort.load();
}

// ---- HTTP of discovery and registration ----

base::Result<net::Response> fetch(const base::Context& ctx, const net::Client& client, net::Request req) {
  // Sets one body limit and one timeout for metadata documents and registration answers. A
  // truncated body becomes an error, so no caller parses half a document. A status such as 404 is
  // still returned as a result; callers judge it themselves.
  req.maxBody = kMaxMetadataAnswer;
  req.headers.emplace_back("Accept", "application/json");
  auto resp = client.Do(ctx.WithTimeout(kLoginRequestTimeout), req);
  if (!resp) return base::Fail(resp.error());
  if (resp->truncated) return base::Fail("answer too large", base::ErrorKind::Invalid);
  return resp;
}

bool okStatus(int s) { return s >= 200 && s <= 299; }

// Same canonical address (both must have one).
bool sameAddress(std::string_view a, std::string_view b) {
  auto ca = canonicalServerURL(a);
  auto cb = canonicalServerURL(b);
  return ca && cb && *ca == *cb;
}

// An absent key leaves out unset, which lets callers tell a list that was not stated from one
// stated as empty. Reading into a local first keeps out unchanged when the read fails.
base::Status readList(const base::ObjectReader& r, std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (!r.Has(key)) return base::Ok();
  std::vector<std::string> v;
  if (auto st = r.Get(key, v); !st) return st;
  out = std::move(v);
  return base::Ok();
}

// The scheme and authority of a canonical URL, and its path ("" for none or "/").
std::pair<std::string, std::string> splitCanonical(std::string_view canon) {
  // With "https" the separator is at index 5 and the second search starts at 8, past both of its
  // slashes, so it finds the first slash of the path. Text without a scheme gives two empty
  // strings.
  auto scheme = canon.find("://");
  if (scheme == std::string_view::npos) return {};
  auto slash = canon.find('/', scheme + 3);
  if (slash == std::string_view::npos) return {std::string(canon), ""};
  std::string path(canon.substr(slash));
  if (path == "/") path.clear();
  return {std::string(canon.substr(0, slash)), path};
}

// ---- The callback ----

struct resultSlot {
  // The slot carries one callback from an httplib worker to the thread in waitForCallback.
  // Handlers and the cancel callback share ownership, so it outlives the wait. mu guards hit and
  // ended; ended is set by cancellation.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<callbackHit> hit;
  bool ended = false;
};

bool sameState(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp needs equal lengths, hence the size check first. For states of equal length, the
  // time taken does not depend on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void writeCallbackPage(httplib::Response& res, std::string_view message, int status = 200) {
  res.status = status;
  // The page answers an address that carries the authorization code, so it must not be kept in a
  // cache.
  res.set_header("Cache-Control", "no-store");
  res.set_content(callbackPage(message), "text/html; charset=utf-8");
}

}  // namespace

// ---- callbackListener ----------------------------------------------------------------------------

struct callbackListener::Impl {
  // Guards servers and closed. port is set while the listener is still being built, and Port()
  // reads it without the lock.
  std::mutex mu;
  std::vector<boundServer> servers;
  int port = 0;
  bool closed = false;
};

callbackListener::callbackListener() : impl(std::make_unique<Impl>()) {}
callbackListener::~callbackListener() { Close(); }

int callbackListener::Port() const { return impl->port; }

std::vector<std::string> callbackListener::Hosts() const {
  std::lock_guard lk(impl->mu);
  std::vector<std::string> out;
  for (const auto& b : impl->servers) out.push_back(b.host);
  return out;
}

void callbackListener::Close() {
  // The lock is held to the end, so a second caller waits until the sockets are released and then
  // returns at once. Scope guards and the destructor both call this, so repetition must do
  // nothing. A callback handler must not call it: the join waits for the server thread, which in
  // turn waits for running handlers.
  std::lock_guard lk(impl->mu);
  if (impl->closed) return;
  impl->closed = true;
  for (auto& b : impl->servers) {
    if (b.serving) {
      // stop() makes listen_after_bind() return, which lets the thread end. Joining first would
      // block forever.
      b.svr->stop();
      if (b.thread.joinable()) b.thread.join();
    } else if (*b.fd >= 0) {
      // Bound but never served: httplib keeps the socket until it serves, so close it here.
      ::close(*b.fd);
    }
    *b.fd = -1;
  }
}

base::Error loginPortBusy(std::string_view clientID, bool sharedRedirect) {
  // The port is worked out again from the arguments, so they must be the ones the listener was
  // asked for; otherwise the message names the wrong port.
  return base::Error(
      "登录端口被占用。请关掉占用 " + std::to_string(fixedPortFor(clientID, sharedRedirect)) + " 端口的程序后再试。",
                     base::ErrorKind::Exists);
}

base::Result<std::unique_ptr<callbackListener>> listenLoopbackHosts(int port, std::string_view v4Host,
                                                                    std::string_view v6Host) {
  // IPv4 has to bind. Its port, possibly chosen by the system, is then demanded for IPv6 as well,
  // so that both addresses answer on the same number. Each server moves into the listener once
  // bound, and from then on Close() releases its socket.
  auto l = std::make_unique<callbackListener>();
  boundServer v4;
  int got = bindServer(v4, std::string(v4Host), port);
  if (got <= 0) return base::Fail("listen " + std::string(v4Host) + ":" + std::to_string(port), base::ErrorKind::Io);
  l->impl->port = got;
  l->impl->servers.push_back(std::move(v4));
  boundServer v6;
  if (bindServer(v6, std::string(v6Host), got) > 0) {
    l->impl->servers.push_back(std::move(v6));
    return l;
  }
  int err = bindErrno6(std::string(v6Host), got);
  // Another program holds the port on IPv6. A browser that resolves localhost to IPv6 would
  // deliver the callback there, so the IPv4 socket is given up too and the whole attempt fails.
  if (err == EADDRINUSE) {
    l->Close();
    return base::Fail(base::ErrnoError("listen", "[" + std::string(v6Host) + "]:" + std::to_string(got), err));
  }
  // No IPv6 loopback on this machine: IPv4 alone.
  return l;
}

// The redirect names an IPv4 literal, which no browser resolves to IPv6, so one socket is enough.
// The port is known only after binding, and the redirect address is built from it.
base::Result<openedListener> listenLoopback() {
  auto l = std::make_unique<callbackListener>();
  boundServer b;
  int port = bindServer(b, "127.0.0.1", 0);
  if (port <= 0) return fail(kNoCallbackText, base::ErrorKind::Io);
  l->impl->port = port;
  l->impl->servers.push_back(std::move(b));
  return openedListener{std::move(l), "http://127.0.0.1:" + std::to_string(port) + "/callback"};
}

base::Result<openedListener> listenFixed(int port) {
  // The redirect says localhost, which may resolve to either address family, hence the pair of
  // sockets. It repeats the argument and not the bound port, so 0 cannot be passed here.
  auto l = listenLoopbackHosts(port);
  if (!l) return base::Fail(l.error());
  return openedListener{std::move(*l), "http://localhost:" + std::to_string(port) + "/callback"};
}

base::Result<openedListener> defaultLoginListener(std::string_view clientID, bool sharedRedirect) {
  std::string id = trim(clientID);
  // Without an id the client is registered afterwards with whatever redirect address comes back,
  // so any free port will do. A known id or the shared redirect needs its fixed port.
  if (id.empty() && !sharedRedirect) return listenLoopback();
  return listenFixed(fixedPortFor(id, sharedRedirect));
}

// ---- Discovery -----------------------------------------------------------------------------------

std::vector<std::string> protectedResourceURLs(std::string_view canonicalURL) {
  // The most specific location comes first and the origin's root last; discoverRemoteAuth depends
  // on this and takes the last entry as the root. A path of "/mcp/" gives the location ending in
  // "/mcp" and then the root, while an empty path gives the root alone.
  auto canon = canonicalServerURL(canonicalURL);
  if (!canon) return {};
  auto [origin, path] = splitCanonical(*canon);
  if (origin.empty()) return {};
  std::vector<std::string> out;
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty()) out.push_back(origin + "/.well-known/oauth-protected-resource/" + std::string(p));
  out.push_back(origin + "/.well-known/oauth-protected-resource");
  return out;
}

std::vector<std::string> authServerMetadataURLs(std::string_view issuer) {
  auto canon = canonicalServerURL(issuer);
  if (!canon) return {};
  auto [origin, path] = splitCanonical(*canon);
  // For an issuer path "/t1" the first two locations put the well-known name between origin and
  // path, and the third puts it after the path, as OpenID Connect Discovery does. Order matters,
  // because lookupAuthServer uses the first location that does not answer 4xx.
  if (path.empty())
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  return {origin + "/.well-known/oauth-authorization-server" + path, origin + "/.well-known/openid-configuration" + path,
          origin + path + "/.well-known/openid-configuration"};
}

base::Result<protectedResourceMetadata> fetchProtectedResource(const base::Context& ctx, const net::Client& client,
                                                               const std::string& metadataURL,
                                                               std::string_view canonicalURL, bool rootLocation) {
  net::Request req;
  req.url = metadataURL;
  req.followRedirects = true;
  auto resp = fetch(ctx, client, req);
  if (!resp) return base::Fail(resp.error());
  // The HTTP status travels in the error, but the body of a failed answer is not parsed.
  if (!okStatus(resp->head.status))
    return base::Fail("protected-resource metadata: " + resp->head.StatusLine(), base::ErrorKind::NotFound,
                      resp->head.status);
  auto j = base::ParseJSON(resp->body);
  if (!j || !j->is_object()) return base::Fail("protected-resource metadata: not a JSON object", base::ErrorKind::Invalid);
  base::ObjectReader r(*j);
  protectedResourceMetadata m;
  if (auto st = r.Get("resource", m.resource); !st) return base::Fail(st.error());
  if (auto st = r.Get("authorization_servers", m.authorizationServers); !st) return base::Fail(st.error());
  if (auto st = readList(r, "scopes_supported", m.scopesSupported); !st) return base::Fail(st.error());
  // Metadata of another resource must not steer this sign-in (RFC 9728, section 3.3). The root
  // location serves the whole origin, so there the origin itself is a valid name as well.
  auto named = canonicalServerURL(m.resource);
  auto wanted = canonicalServerURL(canonicalURL);
  // If either address has no canonical form, same stays false and the document is refused.
  bool same = named && wanted && *named == *wanted;
  // For a server at "/mcp", a root document naming the bare origin passes: the origins match and
  // the named path is empty. The same document found at the path-specific location is refused, and
  // so is a root document that names "/other".
  if (!same && rootLocation && named && wanted) {
    auto [origin, path] = splitCanonical(*wanted);
    auto [namedOrigin, namedPath] = splitCanonical(*named);
    same = !origin.empty() && namedOrigin == origin && namedPath.empty();
  }
  if (!same) return base::Fail("protected-resource metadata names another resource", base::ErrorKind::Invalid);
  return m;
}

base::Result<std::optional<authServerMetadata>> lookupAuthServer(const base::Context& ctx, const net::Client& client,
                                                                 const std::string& issuer) {
  // There are three outcomes. An error ends the sign-in, a value is an accepted document, and an
  // empty optional says that no location had one. The caller derives default endpoints only for
  // the empty optional, so a failure must not be turned into it.
  if (!allowedAuthURL(issuer)) return base::Fail("issuer is neither https nor loopback", base::ErrorKind::Invalid);
  for (const auto& url : authServerMetadataURLs(issuer)) {
    net::Request req;
    req.url = url;
    req.followRedirects = true;
    auto resp = fetch(ctx, client, req);
    if (!resp) return base::Fail(resp.error());
    int s = resp->head.status;
    // A 4xx says the document is not at this location, so the next is tried. A server error or a
    // failed request leaves open whether it exists, and therefore stops the lookup.
    if (s >= 400 && s <= 499) continue;
    if (!okStatus(s))
      return base::Fail("authorization-server metadata: " + resp->head.StatusLine(), base::ErrorKind::Other, s);
    auto j = base::ParseJSON(resp->body);
    if (!j || !j->is_object())
      return base::Fail("authorization-server metadata: not a JSON object", base::ErrorKind::Invalid);
    base::ObjectReader r(*j);
    authServerMetadata m;
    // Pairs each JSON key with the member it fills, so one loop reads the four strings. A new
    // string field needs just another pair here.
    for (auto [key, field] : {std::pair{"issuer", &m.issuer}, {"authorization_endpoint", &m.authorizationEndpoint},
                              {"token_endpoint", &m.tokenEndpoint}, {"registration_endpoint", &m.registrationEndpoint}})
      if (auto st = r.Get(key, *field); !st) return base::Fail(st.error());
    if (auto st = readList(r, "scopes_supported", m.scopesSupported); !st) return base::Fail(st.error());
    if (auto st = r.Get("token_endpoint_auth_methods_supported", m.tokenEndpointAuthMethods); !st)
      return base::Fail(st.error());
    // RFC 8414, section 3.3: metadata that names another issuer is not this issuer's.
    if (m.issuer != issuer) return base::Fail("authorization-server metadata names another issuer", base::ErrorKind::Invalid);
    return std::optional<authServerMetadata>(std::move(m));
  }
  return std::optional<authServerMetadata>();
}

std::optional<std::map<std::string, std::string>> resourceChallenge(const base::Context& ctx, const net::Client& client,
                                                                    std::string_view canonicalURL) {
  // What an MCP client sends first; the server answers 401 with its challenge when it wants a
  // token. Nothing of the answer's body is read.
  base::Json init = {{"jsonrpc", "2.0"},
                     {"id", 0},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", base::Json::object()},
                       {"clientInfo", {{"name", "kolvane"}, {"version", "0.1.0"}}}}}};
  net::Request req;
  req.method = "POST";
  req.url = std::string(canonicalURL);
  // The challenge has to come from the address being signed in to, not from one it redirects to.
  req.followRedirects = false;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  req.body = base::MarshalUTF8(init);
  // Opens the answer and looks only at its head, because a server that accepts the call may reply
  // with an event stream that stays open.
  auto s = client.Open(ctx.WithTimeout(kLoginRequestTimeout), req);
  if (!s) return std::nullopt;
  int status = (*s)->Head().status;
  std::string header;
  // Repeated headers are joined with a comma, as HTTP allows for list fields, so the parser sees
  // all challenges in one string.
  for (const auto& [k, v] : (*s)->Head().headers)
    if (base::utf8::EqualFold(k, "WWW-Authenticate")) header += (header.empty() ? "" : ", ") + v;
  (*s)->Close();
  // A challenge header on any other status is dropped.
  if (status != 401 && status != 403) return std::nullopt;
  return oauth::BearerChallenge(header);
}

base::Result<remoteAuthMetadata> discoverRemoteAuth(const base::Context& ctx, std::string_view canonicalURL,
                                                    const net::Client& client) {
  // The first document that lists an authorization server wins. lastErr keeps the latest failed
  // attempt for the final report. A document that lists none is passed over without an error of
  // its own, so the fixed text is used if nothing else failed.
  std::optional<base::Error> lastErr;
  std::optional<protectedResourceMetadata> found;
  auto locations = protectedResourceURLs(canonicalURL);
  const std::string rootLocation = locations.empty() ? "" : locations.back();
  auto tryLocation = [&](const std::string& url) {
    // Comparing with the root location switches on the looser name check. An address taken from
    // the challenge gets it only if it is that same root.
    auto m = fetchProtectedResource(ctx, client, url, canonicalURL, url == rootLocation);
    if (!m) {
      lastErr = m.error();
      return false;
    }
    if (m->authorizationServers.empty()) return false;
    found = std::move(*m);
    return true;
  };
  for (const auto& url : locations)
    if (tryLocation(url)) break;
  // The server's own 401 names its metadata (RFC 9728, section 5.1) and may name the scope it
  // wants; asked only when the well-known locations left something open.
  std::optional<std::map<std::string, std::string>> challenge;
  // Two later steps may want the challenge. This flag limits them to one request, and a probe that
  // brought no challenge is not repeated either.
  bool asked = false;
  auto ask = [&] {
    if (!asked) challenge = resourceChallenge(ctx, client, canonicalURL);
    asked = true;
    return challenge.has_value();
  };
  if (!found && !locations.empty() && ask()) {
    // A parameter the challenge lacks comes back from operator[] as an empty string and counts as
    // not named.
    std::string named(base::utf8::TrimSpace((*challenge)["resource_metadata"]));
    // The address is chosen by the server, so it must pass allowedAuthURL before it is fetched.
    // tryLocation then still requires the document to name this resource.
    if (!named.empty() && allowedAuthURL(named)) tryLocation(named);
  }
  if (!found) return base::Fail(lastErr ? *lastErr : base::Error(std::string(kNoLoginAddressText)));
  if ((!found->scopesSupported || found->scopesSupported->empty()) && ask()) {
    std::vector<std::string> scopes;
    std::string_view rest = (*challenge)["scope"];
    // Splits on blanks and tabs and drops empty pieces: "read", two blanks and "write" give two
    // scopes. rest points into the string held by challenge, which the loop leaves alone.
    while (!rest.empty()) {
      size_t sp = rest.find_first_of(" \t");
      std::string_view one = rest.substr(0, sp);
      if (!one.empty()) scopes.emplace_back(one);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (!scopes.empty()) found->scopesSupported = std::move(scopes);
  }
  // The first listed server is used. The list has at least one entry, since tryLocation turns away
  // documents with none.
  const std::string& issuer = found->authorizationServers.front();
  auto as = lookupAuthServer(ctx, client, issuer);
  if (!as) return base::Fail(as.error());
  remoteAuthMetadata out;
  // issuer refers to an element of the vector moved here. Moving a std::vector leaves its elements
  // in place, so the reference can still be used below.
  out.resource = std::move(*found);
  if (*as) {
    out.server = std::move(**as);
  } else {
    // Default endpoints sit directly below the issuer: a path of "/t1/" becomes "/t1/authorize"
    // and "/t1/token". No registration endpoint is derived, so this branch relies on a client id
    // that is already configured.
    std::string base = issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    out.server.issuer = issuer;
    out.server.authorizationEndpoint = base + "/authorize";
    out.server.tokenEndpoint = base + "/token";
  }
  return out;
}

base::Result<registeredClient> registerClient(const base::Context& ctx, const net::Client& client,
                                              const std::string& endpoint, const std::string& redirectURI,
                                              const std::vector<std::string>& scopes) {
  std::string scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  base::Json body = base::Json::object();
  // The port is part of this address, so the listener has to be bound before registration.
  body["redirect_uris"] = base::Json::array({redirectURI});
  // Asks for a public client, which proves itself with the code verifier and has no secret. The
  // server may still hand out a secret or pick another method; loginRemote deals with both.
  body["token_endpoint_auth_method"] = "none";
  body["grant_types"] = base::Json::array({"authorization_code", "refresh_token"});
  body["response_types"] = base::Json::array({"code"});
  body["client_name"] = "Kolvane";
  // No known scope: none is asked for, and the server applies its default.
  if (!scope.empty()) body["scope"] = scope;
  body["application_type"] = "native";
  net::Request req;
  req.method = "POST";
  req.url = endpoint;
  // The registration must be answered by the endpoint the metadata named, so a redirect ends as a
  // failed status.
  req.followRedirects = false;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::MarshalUTF8(body);
  auto resp = fetch(ctx, client, req);
  if (!resp) return base::Fail(resp.error());
  if (!okStatus(resp->head.status))
    return base::Fail("client registration: " + resp->head.StatusLine(), base::ErrorKind::Other, resp->head.status);
  auto j = base::ParseJSON(resp->body);
  if (!j || !j->is_object()) return base::Fail("client registration: not a JSON object", base::ErrorKind::Invalid);
  registeredClient c;
  base::ObjectReader r(*j);
  // One field that cannot be read rejects the whole answer. A blank client_id gets through here
  // and is refused by loginRemote.
  if (!r.Get("client_id", c.clientID) || !r.Get("client_secret", c.clientSecret) ||
      !r.Get("token_endpoint_auth_method", c.tokenEndpointAuthMethod))
    return base::Fail("client registration: fields of the wrong type", base::ErrorKind::Invalid);
  return c;
}

// ---- The callback --------------------------------------------------------------------------------

base::Result<std::string> randomState() {
  // 32 bytes give 256 random bits. The state ties a callback to its sign-in, so a failing random
  // source is reported and no weaker value is substituted.
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return oauth::Base64URL(*bytes);
}

oauth::AuthStyle tokenAuthStyle(std::string_view clientSecret, const std::vector<std::string>& methods) {
  auto lists = [&](std::string_view m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  // Without a secret the listed methods do not matter. With one, sending it as a parameter wins
  // when both methods are listed, and is also the fallback when neither is, as with an empty list.
  if (clientSecret.empty() || lists("client_secret_post")) return oauth::AuthStyle::InParams;
  if (lists("client_secret_basic")) return oauth::AuthStyle::InHeader;
  return oauth::AuthStyle::InParams;
}

std::string htmlText(std::string_view text) {
  // Works on one input character at a time, so the ampersand of an inserted entity is not escaped
  // again. Single quotes pass unchanged, which suits element text and double-quoted attributes.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string callbackPage(std::string_view message) {
  // message is the only variable part, and htmlText escapes it. The script tries to return to the
  // app as soon as the page loads, and the link repeats the attempt by hand. The time in the query
  // makes each attempt a different address.
  return R"(<!doctype html>
<html lang="zh-Hans">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kolvane</title>
<style>
html, body { height: 100%; }
body { margin: 0; background: #000; color: #f5f5f7; display: flex; align-items: center; justify-content: center;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; text-align: center; }
h1 { font-size: 16px; font-weight: 500; margin: 0; }
p { font-size: 14px; color: #8e8e93; margin: 10px 0 0; }
#return { display: inline-block; margin-top: 16px; font-size: 14px; color: #d1d1d6; }
</style>
</head>
<body>
<main>
<h1>)" + htmlText(message) +
         R"(</h1>
<p>您可以关闭此标签页</p>
<a id="return" href="kolvane://open">返回 Kolvane</a>
</main>
<script>
function openKolvane() { window.location.href = "kolvane://open" + "?at=" + Date.now(); }
document.getElementById("return").addEventListener("click", function (e) { e.preventDefault(); openKolvane(); });
openKolvane();
</script>
</body>
</html>
)";
}

base::Result<callbackHit> waitForCallback(const base::Context& ctx, callbackListener& listener,
                                          const std::string& expectedState, const std::function<base::Status()>& open) {
  // The servers must be answering before open() runs, because the redirect can come back at once.
  // The call then blocks until a matching callback or a cancellation, and closes the listener on
  // the way out, so a listener serves one wait only.
  auto slot = std::make_shared<resultSlot>();
  {
    std::lock_guard lk(listener.impl->mu);
    if (listener.impl->closed) return fail(kNoCallbackText, base::ErrorKind::Io);
    for (auto& b : listener.impl->servers) {
      // httplib sends HEAD requests to GET handlers. Without this check a HEAD with the right
      // state would fill the slot before the browser's real request arrived.
      b.svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/callback" && req.method != "GET") {
          res.status = 405;
          res.set_content("method", "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
      b.svr->Get("/callback", [slot, expectedState](const httplib::Request& req, httplib::Response& res) {
        // Only the browser this sign-in sent away comes back with its state; anything else (a
        // stale tab, another page guessing the port) is answered and otherwise ignored.
        if (!sameState(req.get_param_value("state"), expectedState)) {
          writeCallbackPage(res, kLoginUnfinishedText, 400);
          return;
        }
        callbackHit hit;
        hit.state = req.get_param_value("state");
        std::string_view message = kAuthorizedText;
        // An error parameter takes precedence over a code. It is delivered as a hit too, so the
        // waiting thread wakes with the refusal and does not sit until cancelled.
        if (!req.get_param_value("error").empty()) {
          hit.fail = base::Error(std::string(kLoginDeniedText));
          message = kLoginDeniedText;
        } else {
          hit.code = req.get_param_value("code");
        }
        {
          // The slot holds one hit; a later one (a reloaded page) is answered without delivery.
          std::lock_guard lk(slot->mu);
          if (!slot->hit) slot->hit = std::move(hit);
        }
        // The waiting thread may begin closing the listener before the page is written. Close()
        // joins the server thread, which lets this handler finish first.
        slot->cv.notify_all();
        writeCallbackPage(res, message);
      });
      // A raw pointer is enough for the thread: the server keeps its heap address when its
      // boundServer moves, and Close() joins the thread before the server is destroyed.
      auto* svr = b.svr.get();
      // Turns true after listen_after_bind() has returned, not when serving begins. If serving
      // fails immediately, is_running() may never be seen true, and this flag ends the loop below.
      auto started = std::make_shared<std::atomic<bool>>(false);
      b.thread = std::thread([svr, started] {
        svr->listen_after_bind();
        started->store(true);
      });
      b.serving = true;
      // stop() is a no-op until the server runs, so wait for that before anyone may close it.
      while (!svr->is_running() && !started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Declared after the locked block has ended, because Close() takes the same non-recursive mutex.
  struct closer {
    callbackListener& l;
    ~closer() { l.Close(); }
  } closeOnExit{listener};

  if (auto st = open(); !st) return fail(kNoBrowserText);

  uint64_t cb = ctx.OnCancel([slot] {
    {
      // Without the lock, the waiter could test the condition, miss this change and then sleep
      // through the notification.
      std::lock_guard lk(slot->mu);
      slot->ended = true;
    }
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->hit.has_value() || slot->ended; });
  // A cancel callback running at this moment needs the slot's mutex to finish. Holding it while
  // removing the callback could leave the two waiting for each other.
  lk.unlock();
  ctx.RemoveCallback(cb);
  lk.lock();
  // A callback that arrived wins over a cancellation at the same time, since only an empty slot
  // counts as unfinished.
  if (!slot->hit) return fail(kLoginUnfinishedText, ctx.Err() ? ctx.Err()->kind : base::ErrorKind::Canceled);
  callbackHit hit = std::move(*slot->hit);
  lk.unlock();
  if (hit.fail) return base::Fail(*hit.fail);
  return hit;
}

// ---- Opening the browser -------------------------------------------------------------------------

base::Status OpenInSystemBrowser(const std::string& url) {
  // Only web addresses: anything else could be taken for an option or a local file.
  if (!httpsServer(url) && !allowedAuthURL(url)) return fail(kNoBrowserText, base::ErrorKind::Invalid);
  std::vector<std::string> argv = {"xdg-open", url};
  // The pointers refer to the strings in argv, which must stay alive and unchanged until the spawn
  // call returns. The URL is passed as one argument with no shell to interpret it.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets no input and its normal output is discarded, while its error output is
  // inherited.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the error. Success
  // means that the program was started, not that a page opened.
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(base::ErrnoError("xdg-open", "", rc));
  // xdg-open hands over to the browser and ends; reap it without waiting here.
  std::thread([pid] {
    int status;
    // A signal can interrupt the wait, so EINTR repeats it and any other result ends it. Without
    // this wait the finished child would remain as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

// ---- Sign-in -------------------------------------------------------------------------------------

namespace {

// A sign-in; stepUpScopes, when given, replaces the scopes the metadata would ask for.
base::Status loginRemote(const base::Context* ctxp, const fs::path& root, const OpenBrowserFunc& open,
                         const MCPServer& server, const std::vector<std::string>* stepUpScopes) {
  if (root.empty()) return fail(kNoRootText);
  auto canon = canonicalServerURL(server.URL);
  if (!canon) return fail(kNoAddressText);
  if (!open) return fail(kNoBrowserText);
  // With a null pointer the background context is used, and the caller has no handle for
  // cancelling the sign-in.
  base::Context ctx = ctxp ? *ctxp : base::Context::Background();
  net::Client client;

  auto meta = discoverRemoteAuth(ctx, *canon, client);
  if (!meta) {
    // The detailed cause goes to the log, while the caller gets the fixed text.
    base::LogCause("没能读到登录地址", meta.error().message);
    return fail(kNoLoginAddressText);
  }
  const authServerMetadata& as = meta->server;
  // Checked before anything is bound or registered: the browser is sent to the first endpoint, and
  // the second receives the code and any secret.
  if (as.authorizationEndpoint.empty() || as.tokenEndpoint.empty() || !allowedAuthURL(as.authorizationEndpoint) ||
      !allowedAuthURL(as.tokenEndpoint))
    return fail(kNoLoginAddressText);

  // No known scope: the request names none and the server grants its default (RFC 6749, 3.3).
  auto scopes = hostScopes(*canon, stepUpScopes ? *stepUpScopes
                                                : loginScopes(server.Auth, meta->resource.scopesSupported, as.scopesSupported));

  // An empty id is not a failure here; it leads to registration further down.
  OAuthClient oc = hostClient(*canon, server.Auth);
  // The built-in secret belongs to one token endpoint; any other never sees it.
  if (!oc.secret.empty() && oc.secret == shippedSecret(oc.id) &&
      !sameAddress(as.tokenEndpoint, builtinClients().GoogleTokenURL))
    oc.secret.clear();
  // The shared redirect is the X client's fixed callback, whoever signs in through it.
  bool shared = usesSharedRedirect(*canon, server.Auth, oc.id);
  // Affects only the choice of port. oc.id remains the id that is sent to the authorization
  // server.
  std::string listenerID = shared ? builtinClients().XClientID : oc.id;
  auto opened = loginListener(listenerID, shared);
  if (!opened || !opened->listener) {
    // In these two cases a fixed port was asked for, so the message can name it. Otherwise the
    // system was to choose, and there is no number to give.
    if (shared || !trim(listenerID).empty()) return base::Fail(loginPortBusy(listenerID, shared));
    return fail(kNoCallbackText);
  }
  callbackListener& listener = *opened->listener;
  // Covers the returns before the wait, such as a failed registration. After the wait its Close()
  // finds the listener closed and does nothing.
  struct closer {
    callbackListener& l;
    ~closer() { l.Close(); }
  } closeOnExit{listener};

  // Receives only a secret handed out by registration. A configured or built-in one stays out, and
  // the session record then holds an empty string.
  std::string storedSecret;
  std::optional<oauth::AuthStyle> registeredStyle;
  if (oc.id.empty()) {
    if (trim(as.registrationEndpoint).empty() || !allowedAuthURL(as.registrationEndpoint)) return fail(kNoClientText);
    auto reg = registerClient(ctx, client, trim(as.registrationEndpoint), opened->redirectURI, scopes);
    if (!reg || trim(reg->clientID).empty()) {
      if (!reg) base::LogCause("没能注册登录客户端", reg.error().message);
      return fail(kRegisterFailedText);
    }
    oc.id = reg->clientID;
    oc.secret = reg->clientSecret;
    storedSecret = reg->clientSecret;
    // The method the server registered the client with decides, whatever it lists in general;
    // a secret handed out with "none" is still meant to be used.
    registeredStyle = oauth::StyleFromMethod(trim(reg->tokenEndpointAuthMethod));
    // Resetting leaves the choice to tokenAuthStyle: a secret registered with "none" at a server
    // that lists just client_secret_basic ends up in the header. "none" without a secret is kept.
    if (registeredStyle == oauth::AuthStyle::None && !oc.secret.empty()) registeredStyle.reset();
  }

  auto state = randomState();
  if (!state) return fail(kLoginStartFailedText);
  // The verifier stays in this process until the exchange; the browser request carries only its
  // SHA-256 challenge.
  auto verifier = oauth::GenerateVerifier();
  if (!verifier) return fail(kLoginStartFailedText);

  oauth::Config cfg;
  cfg.ClientID = oc.id;
  cfg.ClientSecret = oc.secret;
  cfg.AuthURL = as.authorizationEndpoint;
  cfg.TokenURL = as.tokenEndpoint;
  cfg.RedirectURL = opened->redirectURI;
  cfg.Scopes = scopes;
  // The style is settled in three steps, and a later one overrides an earlier: the server's
  // general list, the method given at registration, then None when there is no secret. The last
  // step also empties ClientSecret, so the configuration never pairs None with a secret.
  cfg.Style = tokenAuthStyle(oc.secret, as.tokenEndpointAuthMethods);
  if (registeredStyle) cfg.Style = *registeredStyle;
  if (oc.secret.empty() || (registeredStyle && *registeredStyle == oauth::AuthStyle::None)) {
    cfg.Style = oauth::AuthStyle::None;
    cfg.ClientSecret.clear();
  }

  oauth::Params extra = oauth::S256ChallengeParams(*verifier);
  // Asks for a token meant for this server (RFC 8707). The exchange below has to repeat the same
  // value.
  extra.emplace_back("resource", *canon);
  // OpenID Connect servers grant offline access only with explicit consent.
  if (std::find(scopes.begin(), scopes.end(), "offline_access") != scopes.end()) extra.emplace_back("prompt", "consent");
  std::string authURL = oauth::AuthCodeURL(cfg, *state, extra);

  auto hit = waitForCallback(ctx, listener, *state, [&]() -> base::Status { return open(authURL); });
  if (!hit) return base::Fail(hit.error());
  // The handler has compared the state but accepts a callback without a code, so the empty code is
  // caught here.
  if (!sameState(hit->state, *state) || hit->code.empty()) return fail(kLoginUnfinishedText);

  // The same cfg repeats the redirect address of the authorization request, which the token
  // endpoint compares. The timeout starts now, so time spent in the browser does not count against
  // it.
  auto token = oauth::Exchange(ctx.WithTimeout(kLoginRequestTimeout), client, cfg, hit->code,
                               {{"code_verifier", *verifier}, {"resource", *canon}});
  if (!token) {
    base::LogCause("MCP 登录没有完成", token.error().message);
    return fail(kLoginUnfinishedText);
  }

  remoteSessionRecord session;
  session.URL = *canon;
  session.ClientID = oc.id;
  session.ClientSecret = storedSecret;
  session.AccessToken = token->AccessToken;
  session.RefreshToken = token->RefreshToken;
  session.TokenURL = as.tokenEndpoint;
  // Stores the style that was finally used, after the overrides above.
  session.TokenAuth = std::string(oauth::MethodName(cfg.Style));
  session.Expiry = token->Expiry;
  // These are the scopes that were requested. StepUpRemote later takes this list as what the
  // session already holds.
  session.Scopes = scopes;
  // If the record cannot be saved the sign-in counts as failed, even though the server has issued
  // a token.
  if (auto st = StoreRemoteSession(root, session); !st) return fail(kSessionNotSavedText);
  return base::Ok();
}

}  // namespace

base::Status LoginRemote(const base::Context* ctx, const fs::path& root, const OpenBrowserFunc& open,
                         const MCPServer& server) {
  return loginRemote(ctx, root, open, server, nullptr);
}

base::Result<std::string> StepUpRemote(const base::Context& ctx, const fs::path& root, const OpenBrowserFunc& open,
                                       const MCPServer& server, std::string_view challengeScope) {
  auto canon = canonicalServerURL(server.URL);
  if (!canon) return fail(kNoAddressText);
  std::vector<std::string> wanted;
  // For "a", two blanks and "b", i moves 0, 2, 3 and then 5. The piece at 2 is empty and skipped,
  // and 5 is past the size of 4, which ends the loop.
  for (size_t i = 0; i < challengeScope.size();) {
    size_t end = challengeScope.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = challengeScope.size();
    if (end > i) wanted.emplace_back(challengeScope.substr(i, end - i));
    i = end + 1;
  }
  // Only a signed-in session can be widened: a typed personal token has no sign-in to repeat.
  auto sessions = readRemoteAuth(root);
  if (!sessions) return base::Fail(sessions.error());
  // Sessions are found by canonical address, the form in which loginRemote stores them.
  auto it = std::find_if(sessions->begin(), sessions->end(),
                         [&](const remoteSessionRecord& s) { return s.URL == *canon; });
  if (it == sessions->end() || trim(it->ClientID).empty() || wanted.empty()) return fail(kLoginUnfinishedText);
  // What the session holds stays granted; the challenge adds what the call needs.
  std::vector<std::string> scopes = it->Scopes;
  // Held "a b" with a challenge of "b c" gives "a b c". Searching the growing list also drops a
  // scope the challenge names twice.
  for (auto& w : wanted)
    if (std::find(scopes.begin(), scopes.end(), w) == scopes.end()) scopes.push_back(std::move(w));
  if (auto st = loginRemote(&ctx, root, open, server, &scopes); !st) return base::Fail(st.error());
  // loginRemote returns only a status, so the new token is fetched through accessFor.
  auto token = accessFor(ctx, root, server);
  if (!token) return fail(kLoginUnfinishedText);
  return *token;
}

}  // namespace connectors
