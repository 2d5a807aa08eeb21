#include "oauth/oauth.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <cmath>

#include "base/json.h"
#include "base/random.h"
#include "base/utf8.h"

namespace oauth {

namespace {

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The endpoint's OAuth error code ("invalid_grant"), when its answer is an OAuth error object.
std::string errorCode(const std::string& body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return {};
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return {};
  std::string code = it->get<std::string>();
  // Only the registered form (a short ASCII word) is worth repeating.
  if (code.size() > 64 || !std::all_of(code.begin(), code.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; }))
    return {};
  return code;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64URL[(v >> s) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64URL[(v >> 6) & 63]);
  }
  return out;
}

base::Result<std::string> GenerateVerifier() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return Base64URL(*bytes);
}

std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Params S256ChallengeParams(std::string_view verifier) {
  return {{"code_challenge", S256Challenge(verifier)}, {"code_challenge_method", "S256"}};
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string FormEncode(Params params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string AuthCodeURL(const Config& c, std::string_view state, const Params& extra) {
  Params p = {{"response_type", "code"}, {"client_id", c.ClientID}};
  if (!c.RedirectURL.empty()) p.emplace_back("redirect_uri", c.RedirectURL);
  if (!c.Scopes.empty()) {
    std::string joined;
    for (const auto& s : c.Scopes) joined += (joined.empty() ? "" : " ") + s;
    p.emplace_back("scope", joined);
  }
  if (!state.empty()) p.emplace_back("state", std::string(state));
  p.insert(p.end(), extra.begin(), extra.end());
  std::string url = c.AuthURL;
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  return url + FormEncode(std::move(p));
}

std::optional<AuthStyle> StyleFromMethod(std::string_view method) {
  if (method == "client_secret_post") return AuthStyle::InParams;
  if (method == "client_secret_basic") return AuthStyle::InHeader;
  if (method == "none") return AuthStyle::None;
  return std::nullopt;
}

std::string_view MethodName(AuthStyle style) {
  switch (style) {
    case AuthStyle::InParams: return "client_secret_post";
    case AuthStyle::InHeader: return "client_secret_basic";
    case AuthStyle::None: return "none";
  }
  return "none";
}

std::optional<EndpointRefusal> RefusalOf(const base::Error& e) {
  if (const auto* r = std::any_cast<EndpointRefusal>(&e.detail)) return *r;
  return std::nullopt;
}

base::Result<Token> ParseTokenAnswer(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return base::Fail("oauth2: cannot parse the token answer", base::ErrorKind::Invalid);
  Token t;
  base::ObjectReader r(*j);
  int64_t expiresIn = 0;
  if (const base::Json* e = r.Find("expires_in"); e && !e->is_null()) {
    // Servers send the lifetime as an integer, as a number with a fraction or as a string of
    // digits; all mean the same.
    if (e->is_number()) {
      double d = e->get<double>();
      if (std::isfinite(d) && d > 0 && d < 1e12) expiresIn = static_cast<int64_t>(d);
    } else if (e->is_string()) {
      std::string_view s = base::utf8::TrimSpace(e->get_ref<const std::string&>());
      char* endp = nullptr;
      std::string copy(s);
      double d = copy.empty() ? 0 : std::strtod(copy.c_str(), &endp);
      bool plain = !copy.empty() && endp == copy.c_str() + copy.size() &&
                   std::all_of(copy.begin(), copy.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; });
      if (!plain) return base::Fail("oauth2: expires_in is not a number", base::ErrorKind::Invalid);
      if (std::isfinite(d) && d > 0 && d < 1e12) expiresIn = static_cast<int64_t>(d);
    } else {
      return base::Fail("oauth2: expires_in is not a number", base::ErrorKind::Invalid);
    }
  }
  if (!r.Get("access_token", t.AccessToken) || !r.Get("token_type", t.TokenType) ||
      !r.Get("refresh_token", t.RefreshToken))
    return base::Fail("oauth2: the token answer has fields of the wrong type", base::ErrorKind::Invalid);
  if (base::utf8::TrimSpace(t.AccessToken).empty())
    return base::Fail("oauth2: server response missing access_token", base::ErrorKind::Invalid);
  if (expiresIn > 0) {
    t.Expiry = base::Time::Now().UTC();
    t.Expiry.sec += expiresIn;
  }
  return t;
}

std::optional<std::map<std::string, std::string>> BearerChallenge(std::string_view h) {
  auto isTokenChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
  };
  auto lower = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  size_t i = 0;
  auto skip = [&](bool commas) {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || (commas && h[i] == ','))) ++i;
  };
  std::optional<std::map<std::string, std::string>> bearer;
  bool inBearer = false;
  while (i < h.size()) {
    skip(true);
    size_t start = i;
    while (i < h.size() && isTokenChar(h[i])) ++i;
    if (i == start) {
      ++i;  // a stray character: step over it
      continue;
    }
    std::string token(h.substr(start, i - start));
    size_t afterToken = i;
    skip(false);
    if (i < h.size() && h[i] == '=') {
      // name=value: a parameter of the current challenge (a token68 ends in "=" and a comma or
      // the end; it carries nothing we read).
      ++i;
      skip(false);
      std::string value;
      if (i < h.size() && h[i] == '"') {
        ++i;
        while (i < h.size() && h[i] != '"') {
          if (h[i] == '\\' && i + 1 < h.size()) ++i;
          value.push_back(h[i++]);
        }
        if (i < h.size()) ++i;
      } else {
        while (i < h.size() && h[i] != ',' && h[i] != ' ' && h[i] != '\t') value.push_back(h[i++]);
      }
      if (inBearer) (*bearer).emplace(lower(token), value);
      continue;
    }
    i = afterToken;
    // A new challenge begins with its scheme.
    inBearer = lower(token) == "bearer";
    if (inBearer && !bearer) bearer.emplace();
  }
  return bearer;
}

namespace {

// One POST of a grant to the token endpoint, with the client authentication of c.Style.
base::Result<Token> postGrant(const base::Context& ctx, const net::Client& client, const Config& c, Params p,
                              const Params& extra) {
  net::Request req;
  req.method = "POST";
  req.url = c.TokenURL;
  req.followRedirects = false;
  req.maxBody = kMaxTokenAnswer;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  switch (c.Style) {
    case AuthStyle::InHeader: {
      std::string pair = QueryEscape(c.ClientID) + ":" + QueryEscape(c.ClientSecret);
      std::string b64(4 * ((pair.size() + 2) / 3) + 1, '\0');
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                              reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
      b64.resize(static_cast<size_t>(n));
      req.headers.emplace_back("Authorization", "Basic " + b64);
      break;
    }
    case AuthStyle::InParams:
      p.emplace_back("client_id", c.ClientID);
      if (!c.ClientSecret.empty()) p.emplace_back("client_secret", c.ClientSecret);
      break;
    case AuthStyle::None:
      p.emplace_back("client_id", c.ClientID);
      break;
  }
  p.insert(p.end(), extra.begin(), extra.end());
  req.body = FormEncode(std::move(p));

  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  int status = resp->head.status;
  if (status < 200 || status > 299) {
    std::string msg = "oauth2: cannot fetch token: " + resp->head.StatusLine();
    std::string code = errorCode(resp->body);
    if (!code.empty()) msg += " (" + code + ")";
    base::Error e(msg, base::ErrorKind::Other, status);
    e.detail = EndpointRefusal{status, code};
    return tl::unexpected(std::move(e));
  }
  if (resp->truncated) return base::Fail("oauth2: the token answer is too large", base::ErrorKind::Invalid);
  return ParseTokenAnswer(resp->body);
}

}  // namespace

base::Result<Token> Exchange(const base::Context& ctx, const net::Client& client, const Config& c, std::string_view code,
                             const Params& extra) {
  Params p = {{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  if (!c.RedirectURL.empty()) p.emplace_back("redirect_uri", c.RedirectURL);
  return postGrant(ctx, client, c, std::move(p), extra);
}

base::Result<Token> Refresh(const base::Context& ctx, const net::Client& client, const Config& c,
                            std::string_view refreshToken, const Params& extra) {
  Params p = {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refreshToken)}};
  return postGrant(ctx, client, c, std::move(p), extra);
}

}  // namespace oauth
