#pragma once
// The OAuth 2.0 client of sign-ins: PKCE (S256), the authorisation URL and the code exchange.
// The exchange never follows redirects: a token endpoint that redirects is not one.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace oauth {

// Where the client authenticates at the token endpoint.
enum class AuthStyle {
  InParams,  // client_id (and client_secret when there is one) in the form body
  InHeader,  // HTTP Basic with the form-encoded id and secret
  None,      // a public client: client_id in the form body, never a secret
};

// The registered names of the styles (token_endpoint_auth_method, RFC 7591): "client_secret_post",
// "client_secret_basic", "none". nullopt for any other name.
std::optional<AuthStyle> StyleFromMethod(std::string_view method);
std::string_view MethodName(AuthStyle style);

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  AuthStyle Style = AuthStyle::InParams;
};

using Params = std::vector<std::pair<std::string, std::string>>;

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  base::Time Expiry;  // the zero time when the answer gave no lifetime
};

// What a token endpoint said when it refused a request: carried in base::Error::detail.
struct EndpointRefusal {
  int status = 0;
  std::string code;  // the OAuth error code ("invalid_grant"), empty when the answer had none
};
// The refusal an error of Exchange or Refresh carries, if any.
std::optional<EndpointRefusal> RefusalOf(const base::Error& e);

// Bytes of a token endpoint's answer that are read.
inline constexpr size_t kMaxTokenAnswer = 1 << 20;

// Unpadded base64url.
std::string Base64URL(std::string_view bytes);
// A fresh PKCE verifier: 32 random bytes as unpadded base64url (43 characters).
base::Result<std::string> GenerateVerifier();
// BASE64URL(SHA-256(verifier)).
std::string S256Challenge(std::string_view verifier);

// application/x-www-form-urlencoded, keys in ascending order (stable for equal keys). A space is
// written as "%20": some servers read "+" in a query as itself.
std::string FormEncode(Params params);
std::string QueryEscape(std::string_view s);

// The authorisation endpoint with response_type, client_id, redirect_uri, scope, state and the
// extra parameters; appended with "&" when the endpoint has a query already.
std::string AuthCodeURL(const Config& c, std::string_view state, const Params& extra);

// PKCE parameters of the authorisation request.
Params S256ChallengeParams(std::string_view verifier);

// Reads a token endpoint's successful answer, the same way for every grant: "expires_in" may be
// an integer, a number with a fraction ("3600.0") or a string of digits ("3600"); a blank access
// token is an error. Errors never carry the answer's tokens.
base::Result<Token> ParseTokenAnswer(std::string_view body);

// The parameters of the Bearer challenge in a WWW-Authenticate header (RFC 6750, RFC 9728), names
// in lower case: "resource_metadata", "scope", "error", ... nullopt when the header holds no
// Bearer challenge. Other challenges in the same header are skipped.
std::optional<std::map<std::string, std::string>> BearerChallenge(std::string_view header);

// Exchanges an authorisation code at the token endpoint.
base::Result<Token> Exchange(const base::Context& ctx, const net::Client& client, const Config& c, std::string_view code,
                             const Params& extra);
// A refresh-token grant at the token endpoint, with the client authentication of c.Style. The
// answer's refresh token is empty when the server keeps the old one.
base::Result<Token> Refresh(const base::Context& ctx, const net::Client& client, const Config& c,
                            std::string_view refreshToken, const Params& extra);

}  // namespace oauth
