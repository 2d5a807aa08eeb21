/*
 * Checks with literal expectations how a server record is stored, how its address is normalised
 * and classified, and which setting fields its placeholders produce. Most tests just pass text to
 * a function and compare the result. The setting-field tests also depend on the process-wide
 * built-in clients, so the one that installs a refused id puts an empty set back before its last
 * check.
 */
#include "connect/mcp_server.h"

#include <gtest/gtest.h>

#include "connect/mcp_clients.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

TEST(MCPServerJSON, StoredFieldsOnlyInKeyOrder) {
  MCPServer s;
  s.ID = "fs";
  s.Command = "npx";
  s.Args = {"-y", "server"};
  // Given out of order to show that the output is sorted by name.
  s.Env = {{"B", "2"}, {"A", "1"}};
  // The auth block, headers, token and plugin flag are filled in just to prove that the stored
  // JSON leaves them out.
  s.Auth = MCPAuth{"id", "secret", {"x"}, true};
  s.Headers = std::map<std::string, std::string>{{"X", "y"}};
  s.AccessToken = "tok";
  s.FromPlugin = true;
  EXPECT_EQ(base::MarshalUTF8(ToJSON(s)),
            R"({"id":"fs","command":"npx","args":["-y","server"],"env":{"A":"1","B":"2"}})");

  MCPServer back;
  // Reading is lenient: "ID" is taken for "id", a null list is accepted and the unknown "x" is
  // ignored.
  ASSERT_TRUE(base::DecodeText(R"({"ID":"a","url":" https://h/ ","args":null,"env":{"K":"v"},"x":1})", back));
  EXPECT_EQ(back.ID, "a");
  EXPECT_EQ(back.URL, " https://h/ ");  // trimming is the reader's job
  EXPECT_EQ(back.Env.at("K"), "v");
  // Leniency ends at the type: a number for the id fails the whole decode.
  EXPECT_FALSE(base::DecodeText(R"({"id":3})", back));
}


TEST(CanonicalServerURL, Table) {
  // Easily missed among the rows: port 443 is kept although it is the https default, "/" survives
  // while "//" vanishes, and an unfilled ${HOST} is refused because braces cannot stand in a host.
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"HTTPS://Example.COM:8443/Path/Sub/?q=1#frag", "https://example.com:8443/Path/Sub"},
      {"  https://example.com/mcp  ", "https://example.com/mcp"},
      {"https://example.com/", "https://example.com/"},
      {"https://example.com//", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/mcp///", "https://example.com/mcp"},
      {"https://user:pw@example.com/x", "https://example.com/x"},
      {"Http://LOCALHOST:3000/MCP", "http://localhost:3000/MCP"},
      {"https://[::1]:8080/a", "https://[::1]:8080/a"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com:443/x", "https://example.com:443/x"},
      {"ftp://example.com/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"example.com/mcp", nullptr},
      {"https:///path", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://example.com:80a/", nullptr},
      {"https://example.com/%zz", nullptr},
      {"https://example.com/\n", "https://example.com/"},  // trimmed first
      {"https://exa\tmple.com/", nullptr},
      {"https://h\xc2\xa0/x", nullptr},  // white space inside the host
      {"https://h\xb1/x", nullptr},       // not UTF-8
      {"https://B\xc3\x9c" "CHER.example/x", "https://b\xc3\xbc" "cher.example/x"},
      {"https://${HOST}/mcp", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = canonicalServerURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      // Each refused row expects the same text, whichever part of the address was at fault.
      EXPECT_EQ(got.error().message, "这个服务没有地址。");
    }
  }
}

TEST(MCPServerAddress, HostAndSchemeRules) {
  EXPECT_EQ(serverHost(" https://API.Example.com:8443/x "), "api.example.com");
  EXPECT_EQ(serverHost("http://[::1]:9/"), "::1");
  // There is no colon, hence no scheme, so parsing fails and the host is empty.
  EXPECT_EQ(serverHost("not a url"), "");
  EXPECT_TRUE(httpsServer("HTTPS://h/"));
  EXPECT_FALSE(httpsServer("http://h/"));
  EXPECT_FALSE(httpsServer("https:///x"));
  for (const char* ok : {"https://auth.example.com/token", "http://127.0.0.1:9/t", "http://localhost/t",
                         "http://[::1]:8/t", "http://LocalHost:3/t"})
    EXPECT_TRUE(allowedAuthURL(ok)) << ok;
  for (const char* no : {"http://example.com/token", "http://127.0.0.2/t", "ftp://localhost/t", "https:///t",
                         "http://localhost.example.com/t"})
    EXPECT_FALSE(allowedAuthURL(no)) << no;
  // Goes through serverHost because hostClass itself does not lower-case.
  EXPECT_EQ(hostClass(serverHost("https://MCP.Excalidraw.com/mcp")), "open");
  EXPECT_EQ(hostClass("api.godaddy.com"), "optional");
  EXPECT_EQ(hostClass("bigquery.googleapis.com"), "google");
  EXPECT_EQ(hostClass("eu.bigquery.googleapis.com"), "");
}

TEST(MCPPlaceholders, FirstOnly) {
  auto p = firstPlaceholder("Bearer ${TOKEN}");
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.name, "TOKEN");
  EXPECT_FALSE(p.hasDefault);
  // The first placeholder has an empty default, which still counts as one; the second is not
  // reported.
  p = firstPlaceholder("a ${REGION:-} b ${X:-y}");
  EXPECT_TRUE(p.found && p.hasDefault);
  EXPECT_EQ(p.name, "REGION");
  EXPECT_EQ(p.def, "");
  // None of these is a placeholder: a name starting with a digit, a missing brace pair and a "-"
  // without its colon.
  p = firstPlaceholder("${9BAD} $X ${A-b}");
  EXPECT_FALSE(p.found);
  EXPECT_EQ(substitute("${A}-${B:-x}", "1"), "1-${B:-x}");
  EXPECT_EQ(substitute("plain", "1"), "plain");
}

TEST(MCPSettingFields, LabelsAndOrder) {
  EXPECT_EQ(labelForName("GITHUB_PAT"), "个人访问令牌");
  EXPECT_EQ(labelForName("SERVICE_URL"), "服务地址");
  EXPECT_EQ(labelForName("MY_CLIENT_ID"), "客户端编号");
  EXPECT_EQ(labelForName("my_client_secret"), "客户端密钥");
  EXPECT_EQ(labelForName("access_token"), "个人访问令牌");
  EXPECT_EQ(labelForName("ORG"), "API 密钥");
  // The header name decides here, trimmed and in any letter case, although the placeholder name
  // alone would give the API key label.
  EXPECT_EQ(headerFieldLabel(" AUTHORIZATION ", "API_KEY"), "个人访问令牌");
  EXPECT_EQ(headerFieldLabel("X-Api-Key", "API_KEY"), "API 密钥");

  MCPServer s;
  s.ID = "svc";
  s.URL = "https://${HOST}/mcp";
  // The empty default makes the client id optional, while the secret, without one, is required.
  s.Auth = MCPAuth{"${CID:-}", "${SECRET}", {}, false};
  // X-Team is labelled from its placeholder TEAM_URL, hence as an address. Plain holds no
  // placeholder and yields no field.
  s.Headers = std::map<std::string, std::string>{
      {"X-Team", "${TEAM_URL:-x}"}, {"Authorization", "Bearer ${GH_TOKEN}"}, {"Plain", "v"}};
  // An environment field is labelled by the variable's own name: MY_PAT gives the token label
  // although its placeholder is just P.
  s.Env = {{"ORG", "${ORG}"}, {"MY_PAT", "pre-${P:-d}"}};
  auto f = SettingFields(s);
  std::vector<std::tuple<std::string, std::string, bool>> got;
  // Flattened to tuples so that one comparison covers keys, labels, required flags and order.
  for (const auto& x : f) got.emplace_back(x.Key, x.Label, x.Required);
  std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"url", "服务地址", true},
      {"client_id", "客户端编号", false},
      {"client_secret", "客户端密钥", true},
      {"header:Authorization", "个人访问令牌", true},
      {"header:X-Team", "服务地址", false},
      {"env:MY_PAT", "个人访问令牌", false},
      {"env:ORG", "API 密钥", true},
  };
  EXPECT_EQ(got, want);

  // X's MCP URL with a placeholder only in its query offers no address field, nor client fields.
  MCPServer x;
  x.URL = std::string(kXMCPURL) + "?a=${Q}";
  x.Auth = MCPAuth{"${CID}", "${S}", {}, false};
  EXPECT_TRUE(SettingFields(x).empty());
}

TEST(MCPSettingFields, RefusedClientIDIsRequired) {
  BuiltinClients c;
  c.RefusedClientID = "shared-demo-client";
  // Must be installed before SettingFields runs, which reads the refused id while deciding on the
  // client field.
  SetBuiltinClients(c);
  MCPServer s;
  s.URL = "https://example.com/mcp";
  // The surrounding blanks show that the id is trimmed before it is compared.
  s.Auth = MCPAuth{" shared-demo-client ", "", {}, false};
  auto f = SettingFields(s);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Key, "client_id");
  EXPECT_TRUE(f[0].Required);
  // An empty refused id never matches an empty client id.
  SetBuiltinClients(BuiltinClients{});
  s.Auth->ClientID = "";
  EXPECT_TRUE(SettingFields(s).empty());
}

TEST(MCPValidHeader, TokenNamesAndSafeValues) {
  // Blanks and tabs are fine inside a value; in a name, as on the next line, they are not.
  EXPECT_TRUE(validHeader("X-Api-Key", "a b\tc"));
  EXPECT_FALSE(validHeader("X Api", "v"));
  EXPECT_FALSE(validHeader("", "v"));
  EXPECT_FALSE(validHeader("X:Y", "v"));
  EXPECT_FALSE(validHeader("X", "a\r\nInjected: 1"));
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  EXPECT_FALSE(validHeader("X", std::string("a\0b", 3)));
}

}  // namespace
}  // namespace connectors
