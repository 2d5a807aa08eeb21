/*
 * Pins down which sign-in steps a server record calls for and which client, redirect and scopes go
 * with it. The fixture installs one set of built-in clients before each of its tests and clears it
 * afterwards, because the policy functions read that set from process-wide state. A table runs
 * four predicates over the same records, and the tests after it check client choice, redirect
 * sharing, session acceptance and scope lists. Loading the clients from the environment is tested
 * outside the fixture, on the returned value.
 */
#include "connect/mcp_policy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "connect/mcp_clients.h"
#include "testing/support.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

using Headers = std::map<std::string, std::string>;

class MCPPolicy : public ::testing::Test {
 protected:
  // Each id has a text of its own, so an expectation on the id alone shows which client was
  // picked.
  void SetUp() override {
    BuiltinClients c;
    c.XClientID = "x-app";
    c.GoogleClientID = "google-app";
    c.GoogleClientSecret = "google-secret";
    c.RefusedClientID = "refused-app";
    SetBuiltinClients(c);
  }
  // Without this reset, ids such as "refused-app" would leak into later tests of the same process.
  void TearDown() override { SetBuiltinClients(BuiltinClients{}); }
};

// The plugin flag is a parameter because several rows differ in nothing else, such as the two
// Gmail records.
MCPServer remote(std::string url, bool plugin) {
  MCPServer s;
  s.ID = "s";
  s.URL = std::move(url);
  s.FromPlugin = plugin;
  return s;
}

TEST_F(MCPPolicy, DecisionTable) {
  struct Row {
    const char* name;
    MCPServer server;
    bool needsToken, offersLogin, needsSession, needsLogin;
  };
  auto bearer = remote("https://api.example.com/mcp", true);
  // Spaces around the header name, an upper-case scheme and extra blanks must not hide the bearer
  // form.
  bearer.Headers = Headers{{" authorization ", "BEARER   ${GH_TOKEN}"}};
  auto authBlock = remote("https://api.example.com/mcp", false);
  // Scopes alone, with no client id, are enough to make the block count; the empty block of
  // emptyAuth offers no login.
  authBlock.Auth = MCPAuth{"", "", {"read"}, false};
  auto authOptional = remote("https://api.godaddy.com/mcp", false);
  authOptional.Auth = MCPAuth{"cid", "", {}, false};
  auto authSettings = authOptional;
  // A setting without a default makes NeedsLogin true even on an optional host, while needsSession
  // stays false.
  authSettings.Env = {{"KEY", "${KEY}"}};
  auto google = remote("https://gmailmcp.googleapis.com/mcp/v1", true);
  auto globalGoogle = remote("https://gmailmcp.googleapis.com/mcp/v1", false);
  auto plainExt = remote("https://mcp.example.com/sse", true);
  auto optionalExt = remote("https://mcp.shopify.dev/mcp", true);
  auto openExt = remote("https://mcp.excalidraw.com/mcp", true);
  auto commandExt = remote("https://mcp.example.com/mcp", true);
  // The address alone would offer a login, as for plainExt; the command turns all four answers to
  // false.
  commandExt.Command = "npx";
  auto headerExt = remote("https://mcp.example.com/mcp", true);
  headerExt.Headers = Headers{{"X-Key", "${API_KEY}"}};
  auto httpExt = remote("http://mcp.example.com/mcp", true);
  auto global = remote("https://mcp.example.com/mcp", false);
  // No auth block here: the unfilled address is what makes NeedsLogin true.
  auto globalSettings = remote("https://${HOST}/mcp", false);
  auto emptyAuth = remote("https://mcp.example.com/mcp", false);
  emptyAuth.Auth = MCPAuth{};
  auto bearerWithClient = bearer;
  // Adding a client id to the bearer record turns its token request into an offered login.
  bearerWithClient.Auth = MCPAuth{"cid", "", {}, false};
  auto otherAuthForm = remote("https://mcp.example.com/mcp", true);
  // A placeholder behind a scheme other than Bearer asks for no token, and it also stops the login
  // that plainExt gets.
  otherAuthForm.Headers = Headers{{"Authorization", "Token ${GH_TOKEN}"}};

  // The flags follow the field order of Row. NeedsLogin holds in each row that needs a token or a
  // session, and alone in the three rows where just a required setting is open.
  const Row rows[] = {
      {"bearer placeholder", bearer, true, false, false, true},
      {"auth block", authBlock, false, true, true, true},
      {"auth block, optional host", authOptional, false, true, false, false},
      {"auth block, optional host, required setting", authSettings, false, true, false, true},
      {"extension on google host", google, false, true, true, true},
      {"global server on google host", globalGoogle, false, false, false, false},
      {"extension, https", plainExt, false, true, true, true},
      {"extension, optional host", optionalExt, false, true, false, false},
      {"extension, open host", openExt, false, false, false, false},
      {"extension with command", commandExt, false, false, false, false},
      {"extension with header placeholder", headerExt, false, false, false, true},
      {"extension on plain http", httpExt, false, false, false, false},
      {"global without auth", global, false, false, false, false},
      {"global with required address", globalSettings, false, false, false, true},
      {"global with empty auth block", emptyAuth, false, false, false, false},
      {"bearer placeholder and client id", bearerWithClient, false, true, true, true},
      {"authorization placeholder of another form", otherAuthForm, false, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(NeedsToken(r.server), r.needsToken) << r.name;
    EXPECT_EQ(OffersLogin(r.server), r.offersLogin) << r.name;
    EXPECT_EQ(needsSession(r.server), r.needsSession) << r.name;
    EXPECT_EQ(NeedsLogin(r.server), r.needsLogin) << r.name;
  }
}

TEST_F(MCPPolicy, ClientsAndRedirects) {
  // The X address wins over the record's own auth block: both "other" and "s" are ignored.
  auto c = hostClient(kXMCPURL, MCPAuth{"other", "s", {}, false});
  EXPECT_EQ(c.id, "x-app");
  EXPECT_EQ(c.secret, "");
  c = hostClient("https://bigquery.googleapis.com/mcp", std::nullopt);
  EXPECT_EQ(c.id, "google-app");
  EXPECT_EQ(c.secret, "google-secret");
  // The id is trimmed, and a secret that is still a placeholder counts as none.
  c = hostClient("https://h/mcp", MCPAuth{" cid ", "${SECRET}", {}, false});
  EXPECT_EQ(c.id, "cid");
  EXPECT_EQ(c.secret, "");
  // An unfilled or refused id gives no client at all instead of an unusable one.
  EXPECT_EQ(hostClient("https://h/mcp", MCPAuth{"${CID}", "s", {}, false}).id, "");
  EXPECT_EQ(hostClient("https://h/mcp", MCPAuth{"refused-app", "s", {}, false}).id, "");

  EXPECT_FALSE(usesSharedRedirect(kXMCPURL, std::nullopt, "x-app"));
  EXPECT_FALSE(usesSharedRedirect("https://h/mcp", MCPAuth{"a", "", {}, true}, ""));
  EXPECT_TRUE(usesSharedRedirect("https://h/mcp", std::nullopt, "google-app"));
  // Compared with the next line just the last member, Supplied, differs: an id given by the user
  // shares the redirect, one from the record does not.
  EXPECT_TRUE(usesSharedRedirect("https://h/mcp", MCPAuth{"a", "", {}, true}, "a"));
  EXPECT_FALSE(usesSharedRedirect("https://h/mcp", MCPAuth{"a", "", {}, false}, "a"));

  // An ordinary host accepts a session without a client id; the X and Google addresses insist on
  // their built-in id.
  EXPECT_TRUE(sessionClientOK("https://h/mcp", ""));
  EXPECT_FALSE(sessionClientOK(kXMCPURL, ""));
  EXPECT_FALSE(sessionClientOK(kXAdsMCPURL, "other"));
  EXPECT_TRUE(sessionClientOK(kXAdsMCPURL, "x-app"));
  EXPECT_FALSE(sessionClientOK("https://calendarmcp.googleapis.com/mcp", "x-app"));
  EXPECT_EQ(shippedSecret("google-app"), "google-secret");
  EXPECT_EQ(shippedSecret("x-app"), "");
}

TEST_F(MCPPolicy, BuiltinClientsOffMatchNothing) {
  // With no built-in ids, an empty session id must not pass as equal to an empty built-in one.
  SetBuiltinClients(BuiltinClients{});
  EXPECT_FALSE(sessionClientOK(kXMCPURL, ""));
  EXPECT_FALSE(sessionClientOK("https://bigquery.googleapis.com/mcp", ""));
  EXPECT_EQ(shippedSecret(""), "");
  EXPECT_FALSE(usesSharedRedirect("https://h/mcp", std::nullopt, "x"));
}

TEST(MCPBuiltinClients, FromEnvironmentAndOwnerOnlyFile) {
  testing_support::TempDir dir;
  auto file = dir / "google-secret";
  // The blank and the newline show that the loader trims what it reads: "s3cret" is expected
  // below.
  testing_support::WriteFile(file, " s3cret\n");
  ::chmod(file.c_str(), 0644);
  testing_support::ScopedEnv x("KOLVANE_X_CLIENT_ID", " x-id ");
  testing_support::ScopedEnv g("KOLVANE_GOOGLE_CLIENT_ID", "g-id");
  testing_support::ScopedEnv gs("KOLVANE_GOOGLE_CLIENT_SECRET", nullptr);
  testing_support::ScopedEnv gf("KOLVANE_GOOGLE_CLIENT_SECRET_FILE", file.c_str());
  testing_support::ScopedEnv r("KOLVANE_REFUSED_CLIENT_ID", nullptr);
  auto c = LoadBuiltinClients();
  EXPECT_EQ(c.XClientID, "x-id");
  EXPECT_EQ(c.GoogleClientID, "g-id");
  EXPECT_EQ(c.GoogleClientSecret, "");  // readable by others: not used
  EXPECT_EQ(c.RefusedClientID, "");
  EXPECT_EQ(c.GoogleTokenURL, "https://oauth2.googleapis.com/token");
  ::chmod(file.c_str(), 0600);
  // Just the file mode changed since the first load, so the mode decides whether the secret is
  // taken.
  EXPECT_EQ(LoadBuiltinClients().GoogleClientSecret, "s3cret");
}

TEST_F(MCPPolicy, Scopes) {
  std::vector<std::string> server = {"offline.access", "openid"};
  // The block's scopes beat the second list; they are trimmed, and blanks and repeats dropped in
  // first-seen order. Of the server's list only the refresh scope is appended, not "openid".
  auto s = loginScopes(MCPAuth{"", "", {" a ", "", "tweet.write", "a", "b"}, false},
                       std::vector<std::string>{"ignored"}, server);
  EXPECT_EQ(s, (std::vector<std::string>{"a", "tweet.write", "b", "offline.access"}));
  // The main X address drops "tweet.write", while the ads address keeps the list whole.
  EXPECT_EQ(hostScopes(kXMCPURL, s), (std::vector<std::string>{"a", "b", "offline.access"}));
  EXPECT_EQ(hostScopes(kXAdsMCPURL, s), s);
  // A block without scopes falls through to the second list.
  EXPECT_EQ(loginScopes(MCPAuth{}, std::vector<std::string>{"r"}, std::nullopt), (std::vector<std::string>{"r"}));
  EXPECT_TRUE(loginScopes(std::nullopt, std::nullopt, std::vector<std::string>{"openid"}).empty());
  // The OpenID Connect word for refresh tokens is asked for too, once, also with no other scope.
  EXPECT_EQ(loginScopes(std::nullopt, std::nullopt, std::vector<std::string>{"openid", "offline_access"}),
            std::vector<std::string>{"offline_access"});
  EXPECT_EQ(loginScopes(MCPAuth{"", "", {"offline_access", "a"}, false}, std::nullopt,
                        std::vector<std::string>{"offline_access", "offline.access"}),
            (std::vector<std::string>{"offline_access", "a", "offline.access"}));
  // Google hosts replace the requested scopes with a fixed set, so "x" disappears.
  EXPECT_EQ(hostScopes("https://bigquery.googleapis.com/mcp", {"x"}),
            (std::vector<std::string>{"https://www.googleapis.com/auth/bigquery"}));
  EXPECT_EQ(hostScopes("https://calendarmcp.googleapis.com/mcp", {}).size(), 3u);
}

}  // namespace
}  // namespace connectors
