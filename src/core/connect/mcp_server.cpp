/*
 * Takes server addresses apart, finds ${NAME} placeholders and derives the setting fields a user
 * may have to fill in. The canonical form, the host lookup and the scheme checks share parseURL,
 * so they agree on what counts as an address. Checks for the X addresses compare the canonical
 * form, while host classes compare the bare lower-case host. SettingFields joins both halves: the
 * address rules decide which fields are left out, and the placeholders decide which remain and
 * whether they are required. The built-in clients are read from shared state and must be set
 * beforehand.
 */
#include "connect/mcp_server.h"

#include "base/utf8.h"
#include "connect/mcp_clients.h"
#include "store/patterns.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

// ---- Placeholders, addresses and setting fields ---------------------------------------------

namespace {

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// Changes A to Z only, so the bytes of UTF-8 characters pass through untouched.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every "%" starts a two-digit hex escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      // The bound refuses a cut-off escape: "%4" has i + 2 == size and fails, "%41" passes. The
      // skip below then steps over the two digits.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    }
  return true;
}

// A host name beyond ASCII must be valid UTF-8 without white space, so that lower-casing and
// trimming never change the host of a canonical form.
bool hostTextValid(std::string_view h) {
  // Checked first, which is why the loop can step by len and ignore ok.
  if (!base::utf8::Valid(h)) return false;
  for (size_t i = 0; i < h.size();) {
    size_t len;
    bool ok;
    if (base::utf8::IsSpace(base::utf8::Decode(h, i, len, ok))) return false;
    i += len;
  }
  return true;
}

// host and hostname differ just for IPv6, "[::1]" against "::1". User information, query and
// fragment have no member because parseURL discards them.
struct URLParts {
  std::string scheme;    // lower-cased
  std::string host;      // as written, IPv6 brackets kept
  std::string hostname;  // without brackets
  std::string port;      // digits, possibly empty
  std::string path;      // as written (escapes kept)
};

// A small RFC 3986 reader for absolute http(s)-style URLs; anything it cannot take apart is an
// error, and a URL without "//" has an empty host.
base::Result<URLParts> parseURL(std::string_view raw) {
  auto bad = [] { return base::Fail("bad URL", base::ErrorKind::Invalid); };
  // Runs on the whole text, so a control byte in the query refuses the address too. Callers trim
  // first, so a trailing newline does no harm.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return bad();
  std::string_view s = raw;
  if (auto i = s.find('#'); i != std::string_view::npos) s = s.substr(0, i);
  if (auto i = s.find('?'); i != std::string_view::npos) s = s.substr(0, i);
  URLParts u;
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return bad();
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return bad();
  }
  u.scheme = asciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // Not an error here: the host stays empty, and callers that need one refuse the result
  // themselves.
  if (rest.substr(0, 2) != "//") {
    u.path = std::string(rest);
    return escapesValid(u.path) ? base::Result<URLParts>(u) : bad();
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  // The last "@" ends the user information, so "a@b@h" yields the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view portPart;
  bool hasPort = false;
  // An IPv6 address holds colons itself, so a port is looked for only after the closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    u.hostname = std::string(authority.substr(1, close - 1));
    u.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      portPart = after.substr(1);
      hasPort = true;
    }
    for (char c : u.hostname)
      if (!isHex(c) && c != ':' && c != '.' && c != '%' && !isUnreserved(c)) return bad();
  } else {
    // Splits at the last colon. In "a:b:80" the host becomes "a:b", which the character check
    // below refuses.
    auto c = authority.rfind(':');
    if (c != std::string_view::npos) {
      portPart = authority.substr(c + 1);
      hasPort = true;
      authority = authority.substr(0, c);
    }
    u.hostname = u.host = std::string(authority);
    for (unsigned char ch : u.hostname)
      if (ch < 0x80 && !isUnreserved(ch) && !isSubDelim(ch) && ch != '%') return bad();
  }
  if (!escapesValid(u.hostname) || !escapesValid(u.path) || !hostTextValid(u.hostname)) return bad();
  if (hasPort) {
    for (char c : portPart)
      if (!isDigit(c)) return bad();
    u.port = std::string(portPart);
  }
  return u;
}

// The path in a stable escaped form: bytes outside the characters a path may carry raw become
// upper-case %XX; existing escapes stay as written.
std::string escapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // "%" stays raw because parseURL has already checked the escapes; encoding it would turn "%20"
    // into "%2520".
    if (c < 0x80 && (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Placeholder firstPlaceholder(std::string_view text) {
  // Group 0 is the whole match, 1 the name, 2 the default part and 3 the default's text.
  re2::StringPiece groups[4];
  Placeholder p;
  if (!placeholderPattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                                  groups, 4))
    return p;
  p.found = true;
  p.name = std::string(groups[1].data(), groups[1].size());
  // A group that took no part in the match has null data, while an empty one has not. So "${A:-}"
  // counts as having a default, and "${A}" does not.
  p.hasDefault = groups[2].data() != nullptr;
  if (p.hasDefault) p.def = std::string(groups[3].data(), groups[3].size());
  return p;
}

std::string substitute(std::string_view text, std::string_view value) {
  re2::StringPiece whole;
  if (!placeholderPattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                                  &whole, 1))
    return std::string(text);
  // The match points into text, so the pointer difference is its offset. In "${A}-${B:-x}" it is
  // 0, and the value "1" gives "1-${B:-x}"; the inserted value is not scanned again.
  size_t at = static_cast<size_t>(whole.data() - text.data());
  std::string out(text.substr(0, at));
  out += value;
  out += text.substr(at + whole.size());
  return out;
}

base::Result<std::string> canonicalServerURL(std::string_view url) {
  auto u = parseURL(base::utf8::TrimSpace(url));
  if (!u || u->hostname.empty() || (u->scheme != "https" && u->scheme != "http"))
    return base::Fail(std::string(kNoAddressText), base::ErrorKind::Invalid);
  std::string path = u->path;
  if (path != "/")
    while (!path.empty() && path.back() == '/') path.pop_back();
  std::string out = u->scheme + "://" + base::utf8::ToLower(u->host);
  // The port is written as given: an explicit ":443" stays and makes a different address from one
  // without a port.
  if (!u->port.empty()) out += ":" + u->port;
  out += escapePath(path);
  return out;
}

// An address that fails to parse gives an empty host, which hostClass maps to no class.
std::string serverHost(std::string_view url) {
  auto u = parseURL(base::utf8::TrimSpace(url));
  if (!u) return {};
  return base::utf8::ToLower(u->hostname);
}

bool httpsServer(std::string_view url) {
  auto u = parseURL(base::utf8::TrimSpace(url));
  return u && u->scheme == "https" && !u->hostname.empty();
}

bool allowedAuthURL(std::string_view url) {
  auto u = parseURL(base::utf8::TrimSpace(url));
  if (!u || u->hostname.empty()) return false;
  if (u->scheme == "https") return true;
  // Host names compare without regard to case, as the canonical form writes them.
  std::string host = asciiLower(u->hostname);
  // Compares hostname, not host, so "[::1]" matches without its brackets.
  return u->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

// Compares exactly and expects the output of serverHost: upper case or a subdomain such as
// "eu.bigquery.googleapis.com" gets no class.
std::string hostClass(std::string_view host) {
  if (host == kGoDaddyHost || host == kShopifyHost) return std::string(kHostOptional);
  if (host == kExcalidrawHost) return std::string(kHostOpen);
  if (host == kBigQueryHost || host == kGmailHost || host == kCalendarHost) return std::string(kHostGoogle);
  return {};
}

bool isKolvaneXApp(std::string_view url) { return url == kXMCPURL || url == kXAdsMCPURL; }

// True for the main address but not the ads one. The canonical form has no query, so "?a=${Q}"
// behind the address changes nothing.
bool isXResource(const MCPServer& s) {
  auto c = canonicalServerURL(s.URL);
  return c && *c == kXMCPURL;
}

bool isKolvaneXServer(const MCPServer& s) {
  auto c = canonicalServerURL(s.URL);
  return c && isKolvaneXApp(*c);
}

// The host is not enough: a record that did not come from an extension keeps its own client
// fields.
bool googleClientHost(const MCPServer& s) { return s.FromPlugin && hostClass(serverHost(s.URL)) == kHostGoogle; }

// Placeholders with a default count as well; the address and the auth block are not looked at.
bool hasHeaderOrEnvPlaceholder(const MCPServer& s) {
  if (s.Headers)
    for (const auto& [k, v] : *s.Headers)
      if (holdsPlaceholder(v)) return true;
  for (const auto& [k, v] : s.Env)
    if (holdsPlaceholder(v)) return true;
  return false;
}

bool validHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(isAlpha(c) || isDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// X and extension Google servers use built-in clients, so they offer no field here.
FieldOffer clientIDField(const MCPServer& s) {
  if (isKolvaneXServer(s) || googleClientHost(s) || !s.Auth) return {};
  std::string id = trim(s.Auth->ClientID);
  // Comes before the placeholder check because a refused id is literal text, yet the user still
  // has to replace it.
  if (sameClient(id, builtinClients().RefusedClientID)) return {true, true};
  auto p = firstPlaceholder(id);
  if (p.found) return {true, !p.hasDefault};
  return {};
}

FieldOffer clientSecretField(const MCPServer& s) {
  if (isKolvaneXServer(s) || googleClientHost(s) || !s.Auth) return {};
  auto p = firstPlaceholder(s.Auth->ClientSecret);
  if (!p.found) return {};
  return {true, !p.hasDefault};
}

// The order of the tests decides when a name holds several words: "TOKEN_URL" is labelled as an
// address because URL is tried before TOKEN.
std::string labelForName(std::string_view name) {
  std::string up = asciiUpper(name);
  auto has = [&](std::string_view w) { return up.find(w) != std::string::npos; };
  if (has("CLIENT_ID")) return "客户端编号";
  if (has("CLIENT_SECRET")) return "客户端密钥";
  if (has("URL")) return "服务地址";
  if (has("TOKEN") || has("PAT")) return "个人访问令牌";
  return "API 密钥";
}

// The header name outranks the placeholder: Authorization with ${API_KEY} is still labelled as a
// personal token.
std::string headerFieldLabel(std::string_view headerName, std::string_view placeholderName) {
  if (asciiLower(trim(headerName)) == "authorization") return "个人访问令牌";
  return labelForName(placeholderName);
}

bool isAuthorizationField(std::string_view key) {
  return key.starts_with("header:") && asciiLower(trim(key.substr(7))) == "authorization";
}

// The keys made here ("url", "client_id", "header:" and "env:" plus the name as written) are what
// applyOne takes apart again, so both must change together.
std::vector<ServerField> SettingFields(const MCPServer& s) {
  std::vector<ServerField> out;
  if (auto p = firstPlaceholder(s.URL); p.found && !isXResource(s)) out.push_back({"url", "服务地址", !p.hasDefault});
  if (auto f = clientIDField(s); f.offered) out.push_back({"client_id", "客户端编号", f.required});
  if (auto f = clientSecretField(s); f.offered) out.push_back({"client_secret", "客户端密钥", f.required});
  if (s.Headers)  // std::map iterates in byte order of the names
    for (const auto& [name, value] : *s.Headers)
      if (auto p = firstPlaceholder(value); p.found)
        out.push_back({"header:" + name, headerFieldLabel(name, p.name), !p.hasDefault});
  for (const auto& [name, value] : s.Env)
    if (auto p = firstPlaceholder(value); p.found) out.push_back({"env:" + name, labelForName(name), !p.hasDefault});
  return out;
}

}  // namespace connectors
