/*
 * Checks saving, clearing and resolving of server settings against real files in a temporary root.
 * Tests save typed values for a server and then read them back through the exact file text, the
 * stored record, the resolved server or the bound token. Ordinary values are expected in
 * mcp-settings.json and bearer tokens in mcp-auth.json, so several tests look at both files. Error
 * texts are compared literally, which makes a change of wording a test failure too.
 */
#include "connect/mcp_settings.h"

#include <gtest/gtest.h>

#include "connect/mcp_auth.h"
#include "connect/mcp_clients.h"
#include "testing/support.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Headers = std::map<std::string, std::string>;

// Googletest builds a new fixture for each test, so every test starts with its own directory and
// no file left by another one can satisfy a check.
class MCPSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    BuiltinClients c;
    c.RefusedClientID = "refused-app";
    SetBuiltinClients(c);
  }
  // The client set outlives the fixture, so a default one is put back; otherwise the refused id
  // would still be in force for tests that run later in the process.
  void TearDown() override { SetBuiltinClients(BuiltinClients{}); }
  TempDir dir;
  fs::path root() const { return dir.path(); }
};

std::vector<std::string> entries(const fs::path& d) {
  std::vector<std::string> out;
  // Directory iteration has no specified order, hence the sort before lists are compared.
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MCPSettings, SavedHeaderAndBearerGiveExactFiles) {
  MCPServer s;
  s.ID = "team";
  // The stored key differs from this text in three ways: scheme and host become lower case, the
  // query is dropped and so is the trailing slash.
  s.URL = "HTTPS://Example.com/mcp/?utm=1";
  s.FromPlugin = true;
  s.Headers = Headers{{"X-Team", "${TEAM}"}, {"Authorization", "Bearer ${TOKEN}"}};
  // Both values are cleaned on the way in: the spaces around a<b go, and BEARER with its two
  // spaces is cut off, leaving tok-1.
  ASSERT_TRUE(SaveServerSettings(root(), {{"header:X-Team", " a<b "}, {"header:Authorization", "BEARER  tok-1"}}, s));

  EXPECT_EQ(ReadFile(root() / "mcp-settings.json"),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"key\": \"https://example.com/mcp\",\n"
            "      \"values\": {\n"
            "        \"header:X-Team\": \"a\\u003cb\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The session has the same normalized address as the settings record. A typed token brings no
  // client id, token address or expiry, yet those members are still written, the expiry as the
  // zero time.
  EXPECT_EQ(ReadFile(root() / "mcp-auth.json"),
            "{\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"url\": \"https://example.com/mcp\",\n"
            "      \"clientId\": \"\",\n"
            "      \"accessToken\": \"tok-1\",\n"
            "      \"tokenUrl\": \"\",\n"
            "      \"expiry\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(Mode(root() / "mcp-settings.json"), 0600u);
  EXPECT_EQ(Mode(root() / "mcp-auth.json"), 0600u);
  // The exact listing also proves that no temporary or lock file stays behind after a save.
  EXPECT_EQ(entries(root()), (std::vector<std::string>{"mcp-auth.json", "mcp-settings.json"}));

  // The token lives in the other file, so FieldFilled has to look beyond the settings record to
  // report the Authorization field as filled.
  for (const auto& f : SettingFields(s)) EXPECT_TRUE(FieldFilled(root(), f, s)) << f.Key;
  auto r = resolveServer(root(), s);
  EXPECT_TRUE(r.ok);
  // Authorization is gone from the resolved headers; the token does not travel as a plain header
  // value.
  EXPECT_EQ(*r.server.Headers, (Headers{{"X-Team", "a<b"}}));
}

TEST_F(MCPSettings, Keys) {
  MCPServer s;
  s.ID = "db";
  s.URL = " https://${HOST}.example.com/mcp ";
  // With a placeholder in the address the key is built from the id and the trimmed raw text, so it
  // stays the same whatever host the user later types in.
  EXPECT_EQ(*settingsKey(s), "template:db|https://${HOST}.example.com/mcp");
  s.URL = "https://A.example.com:8443/MCP/?x=1";
  // Host case is folded, but the port and the case of the path are kept, since /MCP and /mcp may
  // be different resources.
  EXPECT_EQ(*settingsKey(s), "https://a.example.com:8443/MCP");
  s.ID = "fs";
  s.URL = "";
  s.Command = "npx";
  EXPECT_EQ(*settingsKey(s), "stdio:fs");
  // A command of blanks counts as none, so with the address empty as well there is nothing to
  // build a key from.
  s.Command = " ";
  EXPECT_EQ(settingsKey(s).error().message, "这个服务没有地址。");
  s.URL = "ftp://h/x";
  EXPECT_EQ(settingsKey(s).error().message, "这个服务没有地址。");
  EXPECT_EQ(SaveServerSettings(root(), {}, s).error().message, "设置没能保存。");
  EXPECT_TRUE(ClearServerSettings(root(), s));  // no key: left alone
  EXPECT_EQ(SaveServerSettings("", {}, s).error().message, "设置没能保存。");
  EXPECT_EQ(readSettingsFile("").error().message, "还没有配置目录。");
}

// Each row runs one typed value through cleanFieldValue. A null want selects the error branch,
// where err must match; otherwise want is the cleaned text. The label matters only in the error
// rows, where it completes the message.
TEST_F(MCPSettings, CleaningTypedValues) {
  struct Case {
    const char* key;
    const char* label;
    const char* in;
    const char* want;  // nullptr: error
    const char* err;
  } cases[] = {
      {"header:Authorization", "个人访问令牌", " Bearer abc ", "abc", nullptr},
      {"env:KEY", "API 密钥", "bearer   k1", "k1", nullptr},
      {"env:ORG", "API 密钥", "bearer", "bearer", nullptr},
      {"header:Authorization", "个人访问令牌", "bearer a b", nullptr, "先填入个人访问令牌。"},
      {"header:Authorization", "个人访问令牌", "Bearer ", "Bearer", nullptr},  // trimmed first: no prefix left
      {"env:ORG", "API 密钥", "x\ty", nullptr, "先填入API 密钥。"},
      {"url", "服务地址", "HTTPS://H.example.com/a/", "https://h.example.com/a", nullptr},
      {"url", "服务地址", "h.example.com", nullptr, "服务地址不对。"},
      {"client_id", "客户端编号", "refused-app", nullptr, "这个客户端编号不能用。"},
      {"client_id", "客户端编号", "   ", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = cleanFieldValue(c.key, c.label, c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err) << c.in;
    }
  }
}

TEST_F(MCPSettings, SaveMergesAndChecks) {
  MCPServer s;
  s.ID = "db";
  s.URL = "https://${HOST}/mcp";
  s.Env = {{"REGION", "${REGION:-eu}"}, {"KEY", "${KEY}"}};
  // A required field left out is refused and nothing is written.
  EXPECT_EQ(SaveServerSettings(root(), {{"env:KEY", "k"}}, s).error().message, "先填入服务地址。");
  // The check for required fields has to come before the write, or a refused save would leave a
  // partial record.
  EXPECT_FALSE(fs::exists(root() / "mcp-settings.json"));
  // The key bogus matches no field of this server and is dropped: the record read back below holds
  // just url and env:KEY.
  ASSERT_TRUE(SaveServerSettings(root(), {{"url", "https://db.example.com/mcp/"}, {"env:KEY", "k"}, {"bogus", "v"}}, s));
  // A blank value keeps what was saved; a new one replaces it.
  ASSERT_TRUE(SaveServerSettings(root(), {{"url", " "}, {"env:KEY", "k2"}}, s));
  auto v = readServerSettings(root(), s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SettingValues{{"env:KEY", "k2"}, {"url", "https://db.example.com/mcp"}}));
  // Whitespace inside a value is refused even though a usable k2 is already saved; only a blank
  // entry falls back to the saved value.
  EXPECT_EQ(SaveServerSettings(root(), {{"env:KEY", "a b"}}, s).error().message, "先填入API 密钥。");

  auto r = resolveServer(root(), s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.server.URL, "https://db.example.com/mcp");
  // REGION was not typed or saved. Its value eu comes from the default in the placeholder at the
  // moment of resolving, which is why the saved record above lacks it.
  EXPECT_EQ(r.server.Env, (std::map<std::string, std::string>{{"KEY", "k2"}, {"REGION", "eu"}}));
  auto p = PrepareLogin(root(), s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->URL, "https://db.example.com/mcp");

  ASSERT_TRUE(ClearServerSettings(root(), s));
  // Clearing the last record leaves a valid file with an empty list rather than removing the file.
  EXPECT_EQ(ReadFile(root() / "mcp-settings.json"), "{\n  \"servers\": []\n}\n");
  EXPECT_FALSE(resolveServer(root(), s).ok);
  EXPECT_EQ(PrepareLogin(root(), s).error().message, "先填入服务地址。");
  EXPECT_EQ(missingSettingMessage(root(), s), "先填入服务地址。");
}

// Covers what happens to placeholders that nobody filled, for headers, environment and client
// data, and then the handling of refused and typed client ids.
TEST_F(MCPSettings, ResolveDefaultsAndStripping) {
  MCPServer s;
  s.ID = "svc";
  s.URL = "https://svc.example.com/mcp";
  s.FromPlugin = true;
  s.Args = {"--x"};
  s.AccessToken = "stale";
  s.Headers = Headers{{"X-Opt", "${OPT:-dflt}"}, {"X-Two", "${A} ${B}"}, {"X Bad", "v"}, {"X-Inj", "a\r\nb"},
                      {"X-Plain", "v"}};
  s.Env = {{"REGION", "${REGION:-eu}"}, {"EMPTY", "${EMPTY:-}"}, {"FIXED", "1"}};
  s.Auth = MCPAuth{"${CID:-}", "${SECRET:-}", {"s"}, false};
  // Saving one fills just the first placeholder of X-Two, giving "one ${B}"; the rest is still
  // unresolved, so the header is left out below.
  ASSERT_TRUE(SaveServerSettings(root(), {{"header:X-Two", "one"}}, s));
  auto r = resolveServer(root(), s);
  EXPECT_TRUE(r.ok);
  // Header defaults are never used; a second placeholder stays and drops the header; malformed
  // headers are never passed on.
  EXPECT_EQ(*r.server.Headers, (Headers{{"X-Plain", "v"}}));
  // EMPTY has an empty default and disappears instead of being passed on as an empty variable,
  // while FIXED has no placeholder and passes unchanged.
  EXPECT_EQ(r.server.Env, (std::map<std::string, std::string>{{"FIXED", "1"}, {"REGION", "eu"}}));
  ASSERT_TRUE(r.server.Auth);
  EXPECT_EQ(r.server.Auth->ClientID, "");
  EXPECT_EQ(r.server.Auth->ClientSecret, "");
  EXPECT_EQ(r.server.Auth->Scopes, std::vector<std::string>{"s"});
  // The token set on the input does not survive resolving; tokens reach a server through
  // BindRemoteTokens, as the later tests show.
  EXPECT_EQ(r.server.AccessToken, "");
  EXPECT_EQ(s.Headers->size(), 5u);  // the original is untouched

  // The refused client id is dropped and asks for another one, except on X's MCP URL.
  MCPServer g;
  g.ID = "g";
  g.URL = "https://g.example.com/mcp";
  g.Auth = MCPAuth{"refused-app", "", {}, false};
  auto rg = resolveServer(root(), g);
  EXPECT_FALSE(rg.ok);
  EXPECT_EQ(rg.server.Auth->ClientID, "");
  EXPECT_EQ(PrepareLogin(root(), g).error().message, "先填入客户端编号。");
  MCPServer x;
  x.ID = "x";
  x.URL = std::string(kXMCPURL);
  x.Auth = MCPAuth{"refused-app", "", {}, false};
  EXPECT_EQ(resolveServer(root(), x).server.Auth->ClientID, "refused-app");

  // A typed client id marks the auth record as supplied.
  MCPServer c;
  c.ID = "c";
  c.URL = "https://c.example.com/mcp";
  c.Auth = MCPAuth{"${CLIENT_ID}", "", {}, false};
  ASSERT_TRUE(SaveServerSettings(root(), {{"client_id", "mine"}}, c));
  auto rc = resolveServer(root(), c);
  EXPECT_TRUE(rc.server.Auth->Supplied);
  EXPECT_EQ(rc.server.Auth->ClientID, "mine");
}

TEST_F(MCPSettings, UnreadableFile) {
  WriteFile(root() / "mcp-settings.json", "{not json");
  MCPServer s;
  s.ID = "svc";
  s.URL = "https://svc.example.com/mcp";
  s.Env = {{"K", "${K}"}};
  // A save must fail on a file it cannot parse. Starting over from an empty list would wipe out
  // the records of all other servers.
  EXPECT_EQ(SaveServerSettings(root(), {{"env:K", "v"}}, s).error().message, "设置没能保存。");
  EXPECT_EQ(ClearServerSettings(root(), s).error().message, "设置没能保存。");
  EXPECT_FALSE(FieldFilled(root(), {"env:K", "API 密钥", true}, s));
  auto r = resolveServer(root(), s);
  EXPECT_TRUE(r.ok);  // only a required address counts without the file
  // The unfilled variable is removed, so the process or service does not receive the literal text
  // ${K}.
  EXPECT_TRUE(r.server.Env.empty());
  s.URL = "https://${HOST}/mcp";
  EXPECT_FALSE(resolveServer(root(), s).ok);
  // The unreadable file is reported here, not a missing address, because the address may well have
  // been saved in it.
  EXPECT_EQ(PrepareLogin(root(), s).error().message, "设置没能保存。");
  // The failed save and clear must leave the bytes as they were, so a user can still repair the
  // file by hand.
  EXPECT_EQ(ReadFile(root() / "mcp-settings.json"), "{not json");
}

TEST_F(MCPSettings, TokenOfTemplatedAddressIsStoredUnderResolvedAddress) {
  MCPServer s;
  s.ID = "gh";
  s.URL = "https://${HOST}/mcp";
  s.FromPlugin = true;
  s.Headers = Headers{{"Authorization", "Bearer ${GH_TOKEN}"}};
  ASSERT_TRUE(SaveServerSettings(root(), {{"url", "https://gh.example.com/mcp"}, {"header:Authorization", "t0k"}}, s));
  // Looked up by the address the user typed, not by the template, because that is the one a
  // connection is made to.
  EXPECT_TRUE(RemoteReady(root(), "https://gh.example.com/mcp"));
  EXPECT_TRUE(FieldFilled(root(), {"header:Authorization", "个人访问令牌", true}, s));
  // Binding is given the unresolved server and has to resolve the address itself before it can
  // find the token.
  auto bound = BindRemoteTokens(nullptr, root(), {s}, {"gh"});
  ASSERT_EQ(bound.Servers.size(), 1u);
  EXPECT_EQ(bound.Servers[0].AccessToken, "t0k");
  EXPECT_EQ(bound.Selected, std::vector<std::string>{"gh"});
  // Only the token was new: the settings record holds the address alone.
  EXPECT_EQ(*readServerSettings(root(), s), (SettingValues{{"url", "https://gh.example.com/mcp"}}));
}

// Header names are case-insensitive in HTTP, so the lower-case spelling must take the same route
// into the token store and stay out of the settings file.
TEST_F(MCPSettings, LowerCaseAuthorizationHeaderIsATokenToo) {
  MCPServer s;
  s.ID = "gh";
  s.URL = "https://gh.example.com/mcp";
  s.Headers = Headers{{"authorization", "bearer ${GH_TOKEN}"}};
  ASSERT_TRUE(SaveServerSettings(root(), {{"header:authorization", "t1"}}, s));
  EXPECT_EQ(ReadFile(root() / "mcp-settings.json"), "{\n  \"servers\": []\n}\n");
  auto bound = BindRemoteTokens(nullptr, root(), {s}, {});
  ASSERT_EQ(bound.Servers.size(), 1u);
  EXPECT_EQ(bound.Servers[0].AccessToken, "t1");
}

// The server uses plain http, and its token is refused while X-K is accepted. A failed save can
// therefore still have stored something, and callers must not read the error as nothing changed.
TEST_F(MCPSettings, TokenForAddressThatCannotCarryOne) {
  MCPServer s;
  s.ID = "p";
  s.URL = "http://plain.example.com/mcp";
  s.Headers = Headers{{"Authorization", "Bearer ${T}"}, {"X-K", "${K}"}};
  EXPECT_EQ(SaveServerSettings(root(), {{"header:X-K", "v"}, {"header:Authorization", "t"}}, s).error().message,
            "令牌没能保存。");
  EXPECT_EQ(readServerSettings(root(), s)->at("header:X-K"), "v");  // the other values are written
  EXPECT_FALSE(fs::exists(root() / "mcp-auth.json"));
}

}  // namespace
}  // namespace connectors
