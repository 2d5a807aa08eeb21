#include "oauth/oauth.h"

#include <gtest/gtest.h>
#include "testing/local_server.h"

#include <map>
#include <set>
#include <thread>

namespace oauth {
namespace {

TEST(PKCE, ChallengeOfTheStandardExampleAndFreshVerifiers) {
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto v = GenerateVerifier();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 43u);
    EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  auto p = S256ChallengeParams("x");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"code_challenge_method", "S256"}));
}

TEST(AuthCodeURL, StandardQueryWithExtrasAppendedToAnExistingQuery) {
  Config c;
  c.ClientID = "app 1";
  c.AuthURL = "https://as.example/authorize?tenant=a";
  c.RedirectURL = "http://127.0.0.1:5000/callback";
  c.Scopes = {"read", "offline.access"};
  std::string url = AuthCodeURL(c, "st&ate", {{"resource", "https://mcp.example/mcp"}, {"code_challenge_method", "S256"}});
  EXPECT_EQ(url,
            "https://as.example/authorize?tenant=a&client_id=app%201&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&resource=https%3A%2F%2Fmcp.example%2Fmcp"
            "&response_type=code&scope=read%20offline.access&state=st%26ate");
  c.AuthURL = "https://as.example/authorize";
  c.Scopes.clear();
  EXPECT_EQ(AuthCodeURL(c, "", {}), "https://as.example/authorize?client_id=app%201&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&response_type=code");
}

// A token endpoint on 127.0.0.1 that records what it was sent.
class TokenEndpoint {
 public:
  TokenEndpoint() {
    svr_.Http().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      params_.clear();
      for (const auto& [k, v] : req.params) params_[k] = v;
      authorization_ = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    svr_.Http().Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/token", 307); });
    svr_.Start();
  }
  std::string url(const std::string& path = "/token") const { return svr_.URL() + path; }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::map<std::string, std::string> params() {
    std::lock_guard lk(mu_);
    return params_;
  }
  std::string authorization() {
    std::lock_guard lk(mu_);
    return authorization_;
  }

 private:
  testing_support::LocalServer svr_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  std::map<std::string, std::string> params_;
  std::string authorization_;
};

TEST(Exchange, ClientAuthenticationInTheBodyOrAsBasic) {
  TokenEndpoint ep;
  net::Client client;
  Config c;
  c.ClientID = "cli:1";
  c.ClientSecret = "s&cret";
  c.TokenURL = ep.url();
  c.RedirectURL = "http://127.0.0.1:9/callback";
  ep.answer(200, R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expires_in":"120"})");
  auto before = base::Time::Now();
  auto t = Exchange(base::Context::Background(), client, c, "the code", {{"code_verifier", "v"}, {"resource", "https://r/mcp"}});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->AccessToken, "at");
  EXPECT_EQ(t->RefreshToken, "rt");
  EXPECT_GE(t->Expiry.sec, before.sec + 119);
  EXPECT_LE(t->Expiry.sec, before.sec + 122);
  auto p = ep.params();
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"grant_type", "authorization_code"},
                                                    {"code", "the code"},
                                                    {"redirect_uri", "http://127.0.0.1:9/callback"},
                                                    {"client_id", "cli:1"},
                                                    {"client_secret", "s&cret"},
                                                    {"code_verifier", "v"},
                                                    {"resource", "https://r/mcp"}}));
  EXPECT_EQ(ep.authorization(), "");

  c.Style = AuthStyle::InHeader;
  ep.answer(200, R"({"access_token":"at2"})");
  t = Exchange(base::Context::Background(), client, c, "c2", {});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(t->Expiry.IsZero());
  // RFC 6749: the id and secret are form-encoded before Basic encoding ("cli%3A1:s%26cret").
  EXPECT_EQ(ep.authorization(), "Basic Y2xpJTNBMTpzJTI2Y3JldA==");
  EXPECT_EQ(ep.params().count("client_id"), 0u);
  EXPECT_EQ(ep.params().count("client_secret"), 0u);
}

TEST(Exchange, RefusalsBlankTokensAndRedirectsAreErrors) {
  TokenEndpoint ep;
  net::Client client;
  Config c;
  c.ClientID = "cli";
  c.TokenURL = ep.url();
  struct Case {
    int status;
    std::string body;
  };
  for (const auto& k : std::vector<Case>{{400, R"({"error":"invalid_grant","access_token":"leak"})"},
                                         {200, R"({"access_token":"  "})"},
                                         {200, R"({"token_type":"bearer"})"},
                                         {200, "not json"},
                                         {200, R"({"access_token":7})"}}) {
    ep.answer(k.status, k.body);
    auto t = Exchange(base::Context::Background(), client, c, "code", {});
    ASSERT_FALSE(t) << k.body;
    EXPECT_EQ(t.error().message.find("leak"), std::string::npos);
  }
  ep.answer(400, R"({"error":"invalid_grant"})");
  auto t = Exchange(base::Context::Background(), client, c, "code", {});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("invalid_grant"), std::string::npos);

  // A token endpoint that redirects is not followed, even to a working one.
  ep.answer(200, R"({"access_token":"at"})");
  c.TokenURL = ep.url("/moved");
  t = Exchange(base::Context::Background(), client, c, "code", {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, 307);
}

TEST(TokenAnswer, LifetimesInEveryFormTheServersSend) {
  struct Case {
    std::string expires;  // the JSON of "expires_in"; empty: left out
    int64_t seconds;      // 0: no expiry; -1: an error
  };
  for (const auto& k : std::vector<Case>{{"3600", 3600}, {"3600.0", 3600}, {"\"3600\"", 3600}, {"\" 3600 \"", 3600},
                                         {"\"3600.0\"", 3600}, {"", 0}, {"null", 0}, {"0", 0}, {"\"0\"", 0},
                                         {"-5", 0}, {"\"soon\"", -1}, {"\"-5\"", -1}, {"true", -1}}) {
    SCOPED_TRACE(k.expires);
    std::string body = R"({"access_token":"at")" + (k.expires.empty() ? "" : ",\"expires_in\":" + k.expires) + "}";
    auto before = base::Time::Now();
    auto t = ParseTokenAnswer(body);
    if (k.seconds < 0) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message;
    if (k.seconds == 0) {
      EXPECT_TRUE(t->Expiry.IsZero());
    } else {
      EXPECT_GE(t->Expiry.sec, before.sec + k.seconds - 1);
      EXPECT_LE(t->Expiry.sec, before.sec + k.seconds + 2);
    }
  }
}

TEST(Refresh, GrantWithEachClientAuthentication) {
  TokenEndpoint ep;
  net::Client client;
  Config c;
  c.ClientID = "cli";
  c.ClientSecret = "sec";
  c.TokenURL = ep.url();
  ep.answer(200, R"({"access_token":"a2","refresh_token":"r2","expires_in":"60"})");
  struct Case {
    AuthStyle style;
    std::map<std::string, std::string> params;
    std::string authorization;
  };
  std::map<std::string, std::string> grant = {{"grant_type", "refresh_token"}, {"refresh_token", "r1"}, {"resource", "https://r/mcp"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(grant.begin(), grant.end());
    return more;
  };
  for (const auto& k : std::vector<Case>{{AuthStyle::InParams, with({{"client_id", "cli"}, {"client_secret", "sec"}}), ""},
                                         {AuthStyle::InHeader, with({}), "Basic Y2xpOnNlYw=="},
                                         {AuthStyle::None, with({{"client_id", "cli"}}), ""}}) {
    SCOPED_TRACE(std::string(MethodName(k.style)));
    c.Style = k.style;
    auto t = Refresh(base::Context::Background(), client, c, "r1", {{"resource", "https://r/mcp"}});
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->AccessToken, "a2");
    EXPECT_EQ(t->RefreshToken, "r2");
    EXPECT_FALSE(t->Expiry.IsZero());
    EXPECT_EQ(ep.params(), k.params);
    EXPECT_EQ(ep.authorization(), k.authorization);
    EXPECT_EQ(StyleFromMethod(MethodName(k.style)), k.style);
  }
  EXPECT_FALSE(StyleFromMethod("private_key_jwt"));

  // A refusal names the status and the OAuth error code; the answer's tokens stay out.
  ep.answer(400, R"({"error":"invalid_grant","access_token":"leak"})");
  auto t = Refresh(base::Context::Background(), client, c, "r1", {});
  ASSERT_FALSE(t);
  auto refusal = RefusalOf(t.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400);
  EXPECT_EQ(refusal->code, "invalid_grant");
  EXPECT_EQ(t.error().message.find("leak"), std::string::npos);
  EXPECT_FALSE(RefusalOf(base::Error("other")));
}

TEST(BearerChallenge, ParametersOfTheBearerChallengeOnly) {
  auto c = BearerChallenge(
      R"(Basic realm="x", Bearer error="invalid_token", error_description="no \"token\"", resource_metadata="https://mcp.example/.well-known/oauth-protected-resource/mcp", SCOPE="read write")");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["resource_metadata"], "https://mcp.example/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ((*c)["scope"], "read write");
  EXPECT_EQ((*c)["error_description"], "no \"token\"");
  EXPECT_EQ(c->count("realm"), 0u);
  c = BearerChallenge("bearer scope=files.read,resource_metadata=https://a/b");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["scope"], "files.read");
  EXPECT_EQ((*c)["resource_metadata"], "https://a/b");
  c = BearerChallenge("Bearer");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
  EXPECT_FALSE(BearerChallenge(R"(Basic realm="Bearer", Digest nonce="a")"));
  EXPECT_FALSE(BearerChallenge(""));
}

}  // namespace
}  // namespace oauth
