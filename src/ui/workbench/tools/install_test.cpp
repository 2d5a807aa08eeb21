// install_mcp: the refusals as a table, a command server asked about and installed for one bot
// whose next turn lists its tools (server-everything), a catalog plugin whose server file starts
// a program, and an https address whose sign-in runs against the local OAuth server.
#include <sstream>

#include "base/files.h"
#include "connect/extensions.h"
#include "connect/mcp_login.h"
#include "store/bots.h"
#include "testing/node_peer.h"
#include "workbench/store_jobs.h"
#include "workbench/tools/tools_testing.h"

namespace workbench::tools {
namespace {

using namespace testing;

// The store's replaceable operations, put back after each test.
struct savedHooks {
  // These initialisers copy the hooks when the object is built, so it has to exist before a test
  // replaces them.
  catalogFetcherFunc fetch = catalogFetcher;
  pluginDownloaderFunc download = pluginDownloader;
  remoteLoginFunc login = remoteLogin;
  linkOpenerFunc open = linkOpener;
  ~savedHooks() {
    catalogFetcher = fetch;
    pluginDownloader = download;
    remoteLogin = login;
    linkOpener = open;
  }
};

// Makes a catalog entry only: its file contents come from the fixture's files map under the same
// id. For "first" the path is plugins/first, and the commit has the 40 characters of a full Git
// hash.
connectors::CatalogPlugin plugin(const std::string& id, const std::string& name) {
  connectors::CatalogPlugin p;
  p.ID = id;
  p.Name = name;
  p.Repo = "acme/plugins";
  p.Path = "plugins/" + id;
  p.Commit = std::string(40, 'a');
  p.Files = {"mcp.json", "README.md"};
  return p;
}

// Stands in for the catalog and the downloads with members that a test fills, so an install needs
// no network. Install builds a fresh tool and gate per call, then asked and domains tell what the
// person would have been shown.
class InstallMCP : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    // The hook reads the members when it is called, so a test may change catalog or catalogOK
    // after SetUp.
    catalogFetcher = [this](const base::Context&) -> base::Result<std::vector<connectors::CatalogPlugin>> {
      if (!catalogOK) return base::Fail(std::string("offline"));
      return catalog;
    };
    pluginDownloader = [this](const base::Context&, const connectors::CatalogPlugin& p)
        -> base::Result<std::map<std::string, std::string>> {
      // An id without an entry in files fails like a broken download; the FETCHER row below relies
      // on it.
      auto it = files.find(p.ID);
      if (it == files.end()) return base::Fail(std::string("404"));
      return it->second;
    };
  }
  // The install tool of a bot with a gate that records what it is asked and answers answer.
  std::shared_ptr<agentkit::Tool> Tool(const std::string& bot, bool answer = true) {
    // The gate has to be set before the list is built: makeInstallTool copies app.roundGate into
    // the tool and begins a round of its own only when there is none. A new gate per call also
    // keeps an earlier answer from covering a later question.
    app().roundGate = newSensitiveGate(false, [this, answer](const base::Context&, const browser::Action& a) -> base::Result<bool> {
      asked.push_back(a.Detail);
      domains.push_back(a.Domain);
      return answer;
    });
    auto list = builtinTools(app(), bot, app().conversationByID("dm-" + bot), nullptr);
    EXPECT_TRUE(list);
    return list ? Find(*list, "install_mcp") : nullptr;
  }
  // A refusal by the person or by a check comes back as text, so the result must hold a value even
  // when nothing was installed.
  std::string Install(const std::string& bot, const base::Json& args, bool answer = true) {
    auto r = Call(Tool(bot, answer), args);
    EXPECT_TRUE(r);
    return r ? *r : r.error().message;
  }
  // An unreadable list gives an empty result too.
  std::vector<std::string> Installed() {
    std::vector<std::string> ids;
    if (auto l = connectors::ReadExtensions(h.root()))
      for (const auto& e : *l) ids.push_back(e.ID);
    return ids;
  }
  std::vector<std::string> Enabled(const std::string& bot) { return store::ReadBot(h.root(), bot)->Extensions; }

  // Built before SetUp swaps the hooks. Its destructor puts the old ones back, which matters
  // because the replacements hold a pointer to this fixture.
  savedHooks hooks;
  bool catalogOK = true;
  std::vector<connectors::CatalogPlugin> catalog;
  std::map<std::string, std::map<std::string, std::string>> files;
  std::vector<std::string> asked;
  std::vector<std::string> domains;  // the card's "域名：" of each question
};

TEST_F(InstallMCP, RefusalTexts) {
  Open();
  catalog = {plugin("fetcher", "Fetcher")};
  struct row {
    base::Json args;
    bool catalogOK;
    std::string want;
  };
  // The rows follow the order of the checks in installMCP: name, address against command, catalog,
  // unknown name, download, then the form of the custom server. Each stops before askFirst, which
  // the empty asked below confirms. The catalog failure ends the install only when neither an
  // address nor a command is given.
  for (const row& r : {
           row{{{"name", "  "}}, true, "要说明要安装的 MCP。"},
           row{{{"name", "x"}, {"url", "https://a.test/mcp"}, {"command", "node"}}, true, "地址和命令只能写一个。"},
           row{{{"name", "x"}}, false,
               "扩展目录没能读出来。商店里没有的 MCP 需要一个 https 地址，或一条在这台电脑上启动的命令。"},
           row{{{"name", "x"}}, true, "商店里没有这个 MCP。请给出它的 https 地址，或在这台电脑上启动它的命令。"},
           row{{{"name", " FETCHER "}}, true, "没能下载这个扩展。"},
           row{{{"name", "x"}, {"url", "http://a.test/mcp"}}, true, "远程地址要用 https。"},
           row{{{"name", "x"}, {"command", "node\nrm -rf /"}}, true, "命令不能换行。"},
       }) {
    catalogOK = r.catalogOK;
    EXPECT_EQ(Install("bot-alpha", r.args), r.want) << r.args.dump();
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(Installed().empty());
  // An unreadable list of installed extensions, and no data folder.
  ts::WriteFile(h.root() / "extensions.json", "{not json");
  EXPECT_EQ(Install("bot-alpha", {{"name", "x"}, {"command", "node"}}), "已添加的扩展没能读出来。");
  std::filesystem::remove(h.root() / "extensions.json");
  auto saved = app().root;
  // The tool copies the root when it is built, and Install builds a new one, so clearing it here
  // takes effect on the next call.
  app().root.clear();
  EXPECT_EQ(Install("bot-alpha", {{"name", "x"}, {"command", "node"}}), "还没有配置目录。");
  app().root = saved;
}

TEST_F(InstallMCP, CommandAskedThenInstalledForThatBotOnlyAndListedNextTurn) {
  FakeProvider fake;
  Keyed(fake);
  Open();
  auto cmd = ts::EverythingStdioCommand();
  base::Json args = base::Json::array();
  for (size_t i = 1; i < cmd.size(); ++i) args.push_back(cmd[i]);

  // Refused: nothing is written.
  EXPECT_EQ(Install("bot-alpha", {{"name", "everything"}, {"command", cmd[0]}, {"args", args}}, false),
            std::string(kGateDeniedText));
  EXPECT_TRUE(Installed().empty());
  ASSERT_EQ(asked.size(), 1u);
  // The expected text joins the words with plain spaces, which matches the card only while no word
  // of the command needs quoting by shellWord.
  std::string shown = "将启动或连接：" + cmd[0];
  for (size_t i = 1; i < cmd.size(); ++i) shown += " " + cmd[i];
  EXPECT_EQ(asked[0], shown);

  // Through a turn, allowed on the card.
  fake.PushChat(toolCallReply("install_mcp", {{"name", "everything"}, {"command", cmd[0]}, {"args", args}}));
  fake.PushChat(textReply("装好了"));
  Send("dm-bot-alpha", "装一个");
  // In a turn the question reaches the app's card instead of the recording gate, so it is counted
  // here.
  int cards = 0;
  ASSERT_TRUE(RunUntilIdle([&] {
    if (app().hasBrowserAsk()) {
      ++cards;
      app().answerBrowser(true);
    }
  }));
  EXPECT_EQ(cards, 1);
  auto logs = Logs("dm-bot-alpha", "bot-alpha");
  ASSERT_EQ(logs.size(), 1u);
  // A command server needs no sign-in, so the closing advice follows the installed text directly.
  EXPECT_EQ(logs[0].Result,
            "已安装「everything」，并在这一位 Bot 上启用。这一轮还不能调用它。不要再安装，也不要读文件或执行命令来验证。"
            "把结果告诉用户即可。下一句话才会连上。");
  EXPECT_EQ(Installed(), std::vector<std::string>{"everything"});
  EXPECT_EQ(Enabled("bot-alpha"), std::vector<std::string>{"everything"});
  EXPECT_TRUE(Enabled("bot-beta").empty());
  // Set by noteInstalled once the extension is enabled.
  EXPECT_TRUE(app().storeBox && app().storeBox->extReload);

  // The next turn of that bot offers the server's tools; the other bot's does not.
  auto toolNames = [&](size_t request) {
    std::vector<std::string> names;
    // The index counts the requests the fake provider has received since it was made; a request
    // without tools gives no names.
    auto body = base::ParseJSON(fake.Requests()[request].body);
    if (body && body->contains("tools"))
      for (const auto& t : (*body)["tools"]) names.push_back(t["function"]["name"].get<std::string>());
    return names;
  };
  // The offered name carries a prefix, so only the ending is compared. The length test demands
  // something before it: "x_echo" matches, "_echo" alone does not.
  auto hasEcho = [](const std::vector<std::string>& names) {
    for (const auto& n : names)
      if (n.size() > 5 && n.compare(n.size() - 5, 5, "_echo") == 0) return true;
    return false;
  };
  // The number of requests so far is the index of the next one, the first request of the turn sent
  // below.
  size_t before = fake.Requests().size();
  fake.PushChat(textReply("在的"));
  Send("dm-bot-alpha", "现在呢");
  ASSERT_TRUE(RunUntilIdle());
  ASSERT_GT(fake.Requests().size(), before);
  EXPECT_TRUE(hasEcho(toolNames(before)));
  before = fake.Requests().size();
  fake.PushChat(textReply("我没有"));
  Send("dm-bot-beta", "你呢");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_FALSE(hasEcho(toolNames(before)));

  // Installed and enabled already: nothing asked, nothing installed.
  asked.clear();
  // The name matches despite case and spaces, and an installed match returns before the catalog is
  // read, so no command is needed. Since the bot has it enabled and nothing is left to do, the
  // text ends without the advice about the next turn.
  EXPECT_EQ(Install("bot-alpha", {{"name", " EVERYTHING "}}), "「everything」已经安装，这一位 Bot 也已经启用。不要再安装一次。");
  // The command given here is not used: the installed name wins, and the extension is only enabled
  // for the second bot, without a question.
  std::string beta = Install("bot-beta", {{"name", "everything"}, {"command", cmd[0]}, {"args", args}});
  EXPECT_EQ(beta.rfind("「everything」已经安装，现已在这一位 Bot 上启用。这一轮还不能调用它。", 0), 0u) << beta;
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(Enabled("bot-beta"), std::vector<std::string>{"everything"});
}

TEST_F(InstallMCP, CatalogPluginThatStartsAProgramIsShownFirst) {
  Open();
  catalog = {plugin("first", "Shared Name"), plugin("second", "Other")};
  // "a b" holds a space, so shellWord puts it in quotes on the card; the other words hold none of
  // the characters it looks for and stay bare.
  files["first"] = {{"mcp.json", R"({"mcpServers":{"tool":{"command":"npx","args":["-y","pkg@1","--dir","a b"]}}})"},
                    {"README.md", "hi"}};
  // Refused: not installed.
  EXPECT_EQ(Install("bot-alpha", {{"name", "shared name"}}, false), std::string(kGateDeniedText));
  // The plugin was found by its shown name in lower case; the allowed install below finds it by
  // id.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "将启动或连接：npx -y pkg@1 --dir 'a b'");
  EXPECT_TRUE(Installed().empty());
  // Allowed: the catalog's copy is installed under its id and source.
  std::string r = Install("bot-alpha", {{"name", "first"}});
  // Asked for by id, yet the label is the plugin's name, which extLabel prefers when it is not
  // blank.
  EXPECT_EQ(r.rfind("已安装「Shared Name」，并在这一位 Bot 上启用。", 0), 0u) << r;
  auto list = connectors::ReadExtensions(h.root());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Source, "acme/plugins");
}

// The card's domain is where the servers run: a remote address's host, this computer for a
// program it starts.
TEST_F(InstallMCP, CardDomainIsWhereTheServersRun) {
  Open();
  catalog = {plugin("mixed", "Mixed"), plugin("hosted", "Hosted")};
  // The second and third addresses share a host once case and port are set aside, so the domain
  // lists it once while the detail keeps all three lines as written. The keys are in alphabetical
  // order, so sorting them would not change the expected text.
  files["mixed"] = {{"mcp.json", R"({"mcpServers":{"a-run":{"command":"run-mcp"},)"
                                 R"("b-remote":{"url":"https://API.Example.invalid:8443/mcp"},)"
                                 R"("c-remote":{"url":"https://api.example.invalid/other"}}})"}};
  files["hosted"] = {{"mcp.json", R"({"mcpServers":{"h":{"url":"https://hosted.example.invalid/mcp"}}})"}};
  struct row {
    base::Json args;
    std::string domain;
    std::string detail;
  };
  // An http address on the loopback reaches the question, while the one at a.test in RefusalTexts
  // is turned down before it.
  for (const row& r : {
           row{{{"name", "remote notes"}, {"url", "https://mcp.example.invalid/mcp"}},
               "mcp.example.invalid",
               "将启动或连接：https://mcp.example.invalid/mcp"},
           row{{{"name", "loopback"}, {"url", "http://127.0.0.1:8931/mcp"}}, "127.0.0.1",
               "将启动或连接：http://127.0.0.1:8931/mcp"},
           row{{{"name", "local tool"}, {"command", "node"}, {"args", {"srv.js"}}}, "本机", "将启动或连接：node srv.js"},
           row{{{"name", "hosted"}}, "hosted.example.invalid", "将启动或连接：https://hosted.example.invalid/mcp"},
           row{{{"name", "mixed"}},
               "本机、api.example.invalid",
               "将启动或连接：run-mcp\nhttps://API.Example.invalid:8443/mcp\nhttps://api.example.invalid/other"},
       }) {
    asked.clear();
    domains.clear();
    // Refusing each question leaves nothing installed, so a row cannot be answered as an extension
    // that is already there.
    EXPECT_EQ(Install("bot-alpha", r.args, false), std::string(kGateDeniedText)) << r.args.dump();
    ASSERT_EQ(domains.size(), 1u) << r.args.dump();
    EXPECT_EQ(domains[0], r.domain) << r.args.dump();
    EXPECT_EQ(asked[0], r.detail) << r.args.dump();
  }
  EXPECT_TRUE(Installed().empty());
}

TEST_F(InstallMCP, HttpsAddressOpensTheSignIn) {
  testing_support::NodePeer peer("peers/oauth-server.mjs", {});
  ASSERT_GT(peer.port(), 0);
  Open();
  catalogOK = false;  // the address alone is enough
  std::vector<std::string> opened;
  // The address the bot gives is https; the sign-in itself is held against the local server.
  remoteLogin = [&](const base::Context& ctx, const std::filesystem::path& root, const linkOpenerFunc& open,
                    const connectors::MCPServer& server) {
    // Only the address changes in the copy; the other fields, the id among them, stay those of the
    // installed server.
    connectors::MCPServer local = server;
    local.URL = peer.base() + "/mcp";
    return connectors::LoginRemote(&ctx, root, open, local);
  };
  linkOpener = [&](const std::string& url) -> base::Status {
    opened.push_back(url);
    // The person agrees: the authorisation page redirects to the loopback callback.
    std::thread([url] {
      // The thread is detached and may outlive this call, so it works on its own copy of the
      // address.
      std::string u = url;
      // Follows the redirects by hand, at most eight, and only while they stay on this computer.
      // An empty Location fails the prefix test and ends the loop.
      for (int hop = 0; hop < 8 && (u.rfind("http://127.0.0.1:", 0) == 0 || u.rfind("http://localhost:", 0) == 0);
           ++hop) {
        auto pathAt = u.find('/', 7);
        std::string authority = u.substr(7, pathAt - 7);
        httplib::Client c("127.0.0.1", std::stoi(authority.substr(authority.rfind(':') + 1)));
        auto res = c.Get(u.substr(pathAt));
        if (!res || res->status < 300 || res->status >= 400) break;
        u = res->get_header_value("Location");
        // A Location that starts with a slash names no host, so it gets the one just asked.
        if (!u.empty() && u[0] == '/') u = "http://" + authority + u;
      }
    }).detach();
    return base::Ok();
  };
  std::string r = Install("bot-alpha", {{"name", "remote notes"}, {"url", "https://notes.example.test/mcp"}});
  ASSERT_EQ(asked.size(), 1u);
  // The person is shown the address the bot gave, not the local one used for the sign-in.
  EXPECT_EQ(asked[0], "将启动或连接：https://notes.example.test/mcp");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("/authorize"), std::string::npos) << opened[0];
  EXPECT_EQ(r,
            "已安装「remote notes」，并在这一位 Bot 上启用。已登录。这一轮还不能调用它。不要再安装，也不要读文件或执行命令来验证。"
            "把结果告诉用户即可。下一句话才会连上。");
  // loginFromTool writes the result under this lock, so it is read under it as well.
  std::lock_guard lk(app().storeBox->storeMu);
  EXPECT_TRUE(app().storeBox->storeAuthResult.ready);
  // The field carries the outcome text of a successful sign-in too, not only of a failed one.
  EXPECT_EQ(app().storeBox->storeAuthResult.err, "已登录。");
}

TEST(InstallNames, SameNameAndLabel) {
  struct row {
    const char* wanted;
    const char* id;
    const char* name;
    bool same;
  };
  // Case and outer spaces do not count, for the id or the name. An empty wanted name matches
  // nothing, not even an empty id.
  for (const row& r : {row{" Foo ", "foo", "", true}, row{"bar", "foo", " BAR ", true}, row{"", "", "", false},
                       row{"x", "foo", "", false}})
    EXPECT_EQ(sameMCPName(r.wanted, r.id, r.name), r.same) << r.wanted;
  EXPECT_EQ(extLabel("id", "  "), "id");
  EXPECT_EQ(extLabel("id", " 名字 "), "名字");
}

}  // namespace
}  // namespace workbench::tools
