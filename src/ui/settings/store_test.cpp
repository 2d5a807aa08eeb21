// The extension store's pages drawn headless over the fixture plugin host, driven by their
// accessibility labels: the list page, the installed page, the detail page with its add and
// remove buttons, connector settings with a personal token, and an OAuth sign-in against the
// local authorisation server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <imgui.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "connect/extensions.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_settings.h"
#include "gui/host.h"
#include "settings/settings.h"
#include "settings/store_pages.h"
#include "store/bots.h"
#include "testing/catalog_server.h"
#include "testing/node_peer.h"
#include "testing/workbench_harness.h"
#include "workbench/store_jobs.h"

namespace settings {
namespace {

using testing_support::CatalogServer;
using testing_support::WorkbenchHarness;

// Drives the store's pages headless: a test puts extensions on disk, opens the store, finds
// controls by accessibility label and clicks or types, then checks labels, App fields and files.
// The fixture points the catalogue at a local server and swaps the link opener, so opened pages
// are recorded instead of shown. Input goes through step, which draws frames; work that runs in
// the background needs settle before its outcome is checked. Pages are rebuilt from App, so a test
// may also set a store field and step.
std::map<std::string, std::string> mcpFile(const std::string& json) { return {{"mcp.json", json}}; }

// Holds the local catalogue, the workbench and the headless window for one test. The environment
// variables and the workbench hooks are process-wide, so SetUp saves or sets them and TearDown
// puts the hooks back and unsets the variables; otherwise one test's settings would leak into the
// next.
class StorePages : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(connectors::kCatalogRawBaseEnv, catalog.Base().c_str(), 1);
    setenv(connectors::kCatalogAPIBaseEnv, catalog.Base().c_str(), 1);
    setenv(connectors::kCatalogWebBaseEnv, "https://example.org", 1);
    opener = workbench::linkOpener;
    login = workbench::remoteLogin;
    // The replacement captures this, so it must not outlive the fixture; TearDown restores the
    // saved opener for that reason. It reports success without opening anything.
    workbench::linkOpener = [this](const std::string& url) {
      opened.push_back(url);
      return base::Status(base::Ok());
    };
    testing_support::MakeStandardFolder(h.root());
    ASSERT_TRUE(h.Open());
    auto host = gui::Host::Open(gui::HostOptions{.width = 1000, .height = 780, .headless = true, .readSystemPrefs = false});
    ASSERT_TRUE(host) << host.error().message;
    host_ = std::move(*host);
  }
  void TearDown() override {
    // The window goes before the workbench whose state its frames are built from.
    host_.reset();
    h.Close();
    workbench::linkOpener = opener;
    workbench::remoteLogin = login;
    unsetenv(connectors::kCatalogRawBaseEnv);
    unsetenv(connectors::kCatalogAPIBaseEnv);
    unsetenv(connectors::kCatalogWebBaseEnv);
  }

  // Results of finished jobs are taken over before the page is built, so they show in the same
  // frame. With the store closed only the background is drawn, which is why labels of the store
  // vanish after closing.
  void draw(gui::Frame& f) {
    workbench::takeStoreFetch(h.app(), *h.frame);
    theme::Palette p = theme::Apply(f, "light");
    gui::Element& root = f.Column().Grow().Fill(p.Theme.background);
    if (h->storeOpen) extensionStore(f, h.app(), p);
    f.Render(root);
  }
  gui::DrawFn fn() {
    return [this](gui::Frame& f) { draw(f); };
  }
  // Draws twice because a handler may change App after the page of that frame was built; the
  // second frame shows the new state and refreshes the labels that has and click look up.
  void step() {
    host_->DrawFrame(fn());
    host_->DrawFrame(fn());
  }
  // Frames until the store's jobs are done.
  void settle() {
    // Waits for four things to be idle: the catalogue fetch, the detail fetch, an add or remove
    // job and a sign-in. Each round draws, since drawing is what takes over fetch results. 3000
    // rounds with 10 ms pauses give at least 30 seconds before the test fails.
    for (int i = 0; i < 3000; ++i) {
      step();
      workbench::App& a = h.app();
      if (!a.storeFetching && !a.detailFetching && a.storeJob.empty() && workbench::storeBox(a).storeAuth.empty()) {
        // The last job may have ended during the step above, so one more makes the page show its
        // outcome.
        step();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "store jobs did not finish";
  }
  bool has(const std::string& label) { return host_->FindLabel(label) != nullptr; }
  // Moves to the centre of the labelled control, presses and releases, with frames between so that
  // each is seen as a separate event. The centre is copied before the first step, as drawing may
  // replace the accessibility entries. A missing label ends only this helper; the calling test
  // goes on with a recorded failure.
  void click(const std::string& label) {
    const gui::A11yEntry* e = host_->FindLabel(label);
    ASSERT_NE(e, nullptr) << label;
    gui::Vec2 c = e->box.Center();
    host_->MouseMove(c.x, c.y);
    step();
    host_->MouseButton(true);
    step();
    host_->MouseButton(false);
    step();
  }
  // Clicks first to give the field the focus. The text is added to what the field already holds,
  // not put in its place.
  void type(const std::string& label, const std::string& text) {
    click(label);
    host_->TextInput(text);
    step();
  }
  void open() {
    workbench::openExtensionStore(h.app());
    settle();
  }
  // Writes the extension straight to the root folder, without the store's add button. Tests call
  // it before open so that the pages find it.
  void install(const std::string& id, const std::string& name, const std::map<std::string, std::string>& files) {
    ASSERT_TRUE(connectors::InstallExtension(h.root(), id, name, "someone/else", ".", "abc1234", "", files));
  }

  // Members are built in this order and destroyed in reverse: the catalogue server exists before
  // the workbench and outlasts it.
  CatalogServer catalog;
  WorkbenchHarness h;
  std::unique_ptr<gui::Host> host_;
  std::vector<std::string> opened;
  workbench::linkOpenerFunc opener;
  workbench::remoteLoginFunc login;
};

// Walks the whole path of one catalogue entry: search, detail page, add, source link, remove, back
// and close. The folder under extensions is checked next to the labels, so a button that only
// changed the page would not pass.
TEST_F(StorePages, ListPageSearchesFiltersAndOpensADetailThatAddsAndRemoves) {
  open();
  EXPECT_TRUE(has("扩展商店面板"));
  EXPECT_TRUE(has("打开 alpha"));
  EXPECT_TRUE(has("打开 beta"));
  EXPECT_TRUE(has("打开 gamma"));
  EXPECT_TRUE(has("已添加 0 个"));
  EXPECT_TRUE(has("全部"));

  // Skill names are searched too, whatever the letter case.
  type("搜索扩展", "LINT");
  EXPECT_EQ(h->storeQuery, "LINT");
  EXPECT_TRUE(has("打开 alpha"));
  EXPECT_FALSE(has("打开 beta"));
  click("清除搜索");
  EXPECT_EQ(h->storeQuery, "");
  EXPECT_TRUE(has("打开 beta"));

  click("打开 alpha");
  EXPECT_EQ(h->storeDetail, "alpha");
  // Opening a detail page starts a fetch of its own, so the labels are checked only after it has
  // ended.
  settle();
  EXPECT_TRUE(has("扩展详情"));
  EXPECT_TRUE(has("添加 alpha"));
  EXPECT_FALSE(has("移除 alpha"));
  EXPECT_TRUE(has("查看源码"));

  click("添加 alpha");
  settle();
  EXPECT_TRUE(has("移除 alpha"));
  EXPECT_TRUE(std::filesystem::exists(h.root() / "extensions" / "alpha" / "mcp.json"));

  click("查看源码");
  ASSERT_EQ(opened.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the address is left open.
  EXPECT_EQ(opened[0].rfind("https://example.org/cursor/plugins/", 0), 0u) << opened[0];

  click("移除 alpha");
  settle();
  EXPECT_TRUE(has("添加 alpha"));
  EXPECT_FALSE(std::filesystem::exists(h.root() / "extensions" / "alpha"));

  click("返回商店");
  EXPECT_EQ(h->storeDetail, "");
  EXPECT_TRUE(has("扩展商店内容"));
  click("关闭扩展商店");
  EXPECT_FALSE(h->storeOpen);
}

// Checks the pure list model without drawing, on a catalogue written into App by hand. Category
// names are trimmed and matched without regard to case, but not loosely: \" Developer Tools \"
// gives 代码 while \"developer tool\" falls to 其他.
TEST_F(StorePages, CategoriesOfferOnlyUsedChipsAndFallBackToAll) {
  struct Case {
    const char* category;
    const char* label;
  } cases[] = {{" Developer Tools ", "代码"}, {"developer tool", "其他"}, {"productivity", "效率"},
               {"Integrations", "集成"},      {"utility", "工具"},         {"", "其他"}};
  for (const auto& c : cases) EXPECT_EQ(storeCategoryLabel(c.category), c.label) << c.category;

  workbench::App& a = h.app();
  connectors::CatalogPlugin x, y, z;
  x.ID = "x";
  x.Name = "Same";
  x.Category = "productivity";
  y.ID = "a";
  y.Name = "Same";
  y.Category = "developer-tools";
  z.ID = "z";
  z.Name = "";
  a.storeCatalog = {x, y, z};
  a.storeCatalogReady = true;
  // Only chips with an entry are offered, so 集成 and 工具 are absent. z has no category and is what
  // brings in 其他.
  EXPECT_EQ(storeChipLabels(a), (std::vector<std::string>{"全部", "效率", "代码", "其他"}));
  auto all = storePlugins(a);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "a");  // equal names by id
  EXPECT_EQ(all[1].ID, "x");
  EXPECT_EQ(storeLetter(""), "?");
  EXPECT_EQ(storeLetter("  alpha"), "A");
  EXPECT_EQ(storeLetter("扩展"), "扩");

  a.storeCategory = "代码";
  ASSERT_EQ(visiblePlugins(a).size(), 1u);
  a.storeCatalog = {x};  // no entry left in the chosen chip: all are shown
  EXPECT_EQ(visiblePlugins(a).size(), 1u);
  // The fallback affects only what is shown. The user's choice stays stored and applies again once
  // the chip has entries.
  EXPECT_EQ(a.storeCategory, "代码");
}

// Seven plain extensions and tools make the 8 added ones. The folder's own mcp.json lists two
// servers, but tools-api already belongs to tools, so only local is added and the page counts 9.
TEST_F(StorePages, InstalledPageShowsSixThenAllAndListsOwnServersOnce) {
  for (int i = 1; i <= 7; ++i) install("ext-" + std::to_string(i), "扩展 " + std::to_string(i), {{"README.md", "x"}});
  // One extension with a connector that needs nothing; the folder's own mcp.json repeats its id.
  install("tools", "Tools", mcpFile(R"({"mcpServers":{"tools-api":{"command":"tools-mcp"}}})"));
  testing_support::WriteFile(h.root() / "mcp.json",
                             R"({"servers":[{"id":"tools-api","command":"x"},{"id":"local","command":"y"}]})");
  open();
  click("已添加 8 个");
  EXPECT_TRUE(h->storeInstalled);
  EXPECT_TRUE(has("已添加的扩展"));
  EXPECT_TRUE(has("显示全部 9 个插件"));
  int rows = 0;
  // Counts rows by the prefix of their open button's label; the comparison yields 0 or 1. Six rows
  // show while the list is folded.
  for (const auto& e : host_->Accessibility()) rows += e.label.rfind("打开 ", 0) == 0;
  EXPECT_EQ(rows, 6);
  click("显示全部 9 个插件");
  rows = 0;
  for (const auto& e : host_->Accessibility()) rows += e.label.rfind("打开 ", 0) == 0;
  EXPECT_EQ(rows, 9);
  EXPECT_TRUE(has("打开 local"));
  EXPECT_FALSE(has("打开 tools-api"));
  EXPECT_TRUE(extensionLinked(h.app(), storePlugin(h.app(), "tools").plugin));

  // The folder's own server: its connector, no skills, no add or remove, no source.
  click("打开 local");
  EXPECT_TRUE(has("扩展详情"));
  EXPECT_FALSE(has("移除 local"));
  EXPECT_FALSE(has("添加 local"));
  EXPECT_FALSE(has("查看源码"));
  // Going back undoes one level at a time: first from the detail page to the installed list, still
  // unfolded, then to the store's list, which also folds it again.
  click("返回商店");
  EXPECT_TRUE(h->storeInstalledAll);
  click("返回商店");
  EXPECT_FALSE(h->storeInstalled);
  EXPECT_FALSE(h->storeInstalledAll);
}

// Follows a personal token from the field to the session file. The draft lives in storeTokens
// under the server's id, and only a successful save empties it.
TEST_F(StorePages, APersonalTokenIsTypedHiddenStoredPrivatelyAndNeverLogged) {
  install("gh", "GitHub", mcpFile(R"({"mcpServers":{"gh":{"url":"https://api.example.com/mcp",)"
                                  R"("headers":{"Authorization":"Bearer ${GITHUB_TOKEN}"}}}})"));
  // The sink collects each line logged from here on, to be searched for the token at the end.
  std::vector<std::string> logged;
  base::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  open();
  click("已添加 1 个");
  EXPECT_TRUE(has("未连接"));
  click("打开 gh");
  ASSERT_TRUE(has("令牌 gh"));
  EXPECT_TRUE(has("查看密钥"));  // a password field with its eye
  EXPECT_FALSE(has("清除 gh"));

  // A token with a space inside is refused, and the draft is kept so that the user can correct it.
  type("令牌 gh", "abc def");
  click("保存 gh");
  EXPECT_EQ(h->storeNotice, "先填入令牌。");
  ASSERT_TRUE(h->storeTokens);
  EXPECT_EQ(h->storeTokens->at("gh"), "abc def");

  // Outer spaces and a leading \"Bearer\" in whatever case are dropped before storing: this draft
  // is saved as tok-123456.
  h->storeTokens->at("gh") = "  BEARER tok-123456 ";
  click("保存 gh");
  EXPECT_EQ(h->storeNotice, "已保存。");
  EXPECT_EQ(h->storeTokens->at("gh"), "");
  auto sessions = connectors::readRemoteAuth(h.root());
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_TRUE((*sessions)[0].AccessToken == "tok-123456");  // compared without printing it
  struct stat st {};
  ASSERT_EQ(::stat((h.root() / "mcp-auth.json").c_str(), &st), 0);
  // The mask keeps only the permission bits; 0600 lets the owner alone read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(has("清除 gh"));

  click("返回商店");
  // Leaving the detail page drops the drafts altogether.
  EXPECT_FALSE(h->storeTokens);
  EXPECT_TRUE(has("已连接"));
  // The sink refers to the local vector, so it has to be removed before the test returns.
  base::SetLogSink(nullptr);
  for (const auto& line : logged) EXPECT_EQ(line.find("tok-123456"), std::string::npos);
}

// An empty draft on saving means \"unchanged\", not \"delete\". The page never fills saved values
// back into its fields, so without this rule changing REGION alone would wipe API_KEY. Removing
// values takes the separate clear button.
TEST_F(StorePages, SettingsSaveKeepUntypedValuesAndClear) {
  install("svc", "Svc", mcpFile(R"({"mcpServers":{"svc":{"command":"svc-mcp",)"
                                R"("env":{"REGION":"${REGION}","API_KEY":"${API_KEY}"}}}})"));
  workbench::App& a = h.app();
  open();
  a.storeDetail = "svc";
  step();
  ASSERT_TRUE(has("保存 svc"));
  EXPECT_FALSE(has("清除 svc"));
  auto servers = connectors::ExtensionServers(h.root(), "svc");
  ASSERT_TRUE(servers && servers->size() == 1);
  const auto& s = (*servers)[0];
  auto fields = connectors::SettingFields(s);
  ASSERT_EQ(fields.size(), 2u);
  // fieldDraft returns a reference to the page's own buffer, so assigning to it stands in for
  // typing.
  for (const auto& f : fields) fieldDraft(a, s, f) = f.Key == "env:REGION" ? "eu" : "k-1";
  click("保存 svc");
  EXPECT_EQ(a.storeNotice, "已保存。");
  for (const auto& f : fields) EXPECT_EQ(fieldDraft(a, s, f), "");
  // Only one typed: the other keeps its saved value.
  for (const auto& f : fields) fieldDraft(a, s, f) = f.Key == "env:REGION" ? "us" : "";
  click("保存 svc");
  auto saved = connectors::readServerSettings(h.root(), s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("env:REGION"), "us");
  EXPECT_EQ(saved->at("env:API_KEY"), "k-1");
  EXPECT_TRUE(has("清除 svc"));
  click("清除 svc");
  EXPECT_EQ(a.storeNotice, "已清除。");
  EXPECT_FALSE(has("清除 svc"));

  // The key's field is a password field; the region's is not.
  EXPECT_TRUE(secretField("env:API_KEY"));
  EXPECT_TRUE(secretField("client_secret"));
  EXPECT_TRUE(secretField("header:X-Api-Token"));
  EXPECT_FALSE(secretField("env:REGION"));
  EXPECT_FALSE(secretField("url"));
  EXPECT_FALSE(secretField("client_id"));
}

// What the user typed into a connector's fields stays through closing the store (its button or
// Escape) and reopening it on the same extension; another extension's page starts empty.
TEST_F(StorePages, TypedConnectorValuesSurviveClosingAndReopeningTheStore) {
  // Three servers in one extension cover the kinds of field: address, client id, client secret and
  // header on tok, a bearer token on pat and an environment value on loc.
  install("tokext", "Token Ext",
          mcpFile(R"({"mcpServers":{)"
                  R"("tok":{"url":"${TOK_URL}","auth":{"client_id":"${TOK_CLIENT_ID}","client_secret":"${TOK_SECRET}"},)"
                  R"("headers":{"X-Api-Key":"${TOK_API_KEY}"}},)"
                  R"("pat":{"url":"https://pat.example.com/mcp","headers":{"Authorization":"Bearer ${PAT_TOKEN}"}},)"
                  R"("loc":{"command":"loc-mcp","env":{"LOC_API_KEY":"${LOC_API_KEY}"}}}})"));
  // Uses the same server id and the same address field as tokext on purpose: a draft kept by
  // server id alone would turn up on this page.
  install("other", "Other", mcpFile(R"({"mcpServers":{"tok":{"command":"o","env":{"TOK_URL":"${TOK_URL}"}}}})"));
  struct typed {
    const char* field;  // the text field's accessible label
    const char* value;
  };
  const typed fields[] = {{"服务地址 tok", "https://keep.example.com/mcp"},
                          {"客户端编号 tok", "keepme-client-id"},
                          {"客户端密钥 tok", "keepme-secret"},
                          {"API 密钥 tok", "keepme-header"},
                          {"令牌 pat", "keepme-token"},
                          {"API 密钥 loc", "keepme-env"}};
  // The value a field shows: what its buffer holds, read through the page's own lookup.
  auto shown = [&](const std::string& label) -> std::string {
    auto plugin = storePlugin(h.app(), "tokext");
    for (const auto& s : plugin.plugin.Servers)
      for (const auto& f : connectors::SettingFields(s))
        if (fieldInputLabel(s, f.Label) == label) return fieldDraft(h.app(), s, f);
    ADD_FAILURE() << "no field " << label;
    return "";
  };
  open();
  click("已添加 2 个");
  click("打开 tokext");
  for (const auto& t : fields) {
    ASSERT_TRUE(has(t.field)) << t.field;
    type(t.field, t.value);
  }
  click("扩展详情");  // somewhere else on the page
  std::map<std::string, std::string> want;
  for (const auto& t : fields) want[t.field] = t.value;
  for (const auto& [field, value] : want) EXPECT_EQ(shown(field), value) << field;

  // The first round closes with the button, the second with Escape. Each round appends \"+\" to
  // the client id, so the second one must find \"keepme-client-id+\" and ends with
  // \"keepme-client-id++\"; this shows that edits to a restored value are kept as well.
  for (const bool escape : {false, true}) {
    if (escape) {
      host_->Key(ImGuiKey_Escape, true);
      step();
      host_->Key(ImGuiKey_Escape, false);
      step();
    } else {
      click("关闭扩展商店");
    }
    ASSERT_FALSE(h->storeOpen) << (escape ? "Escape" : "close button");
    open();
    ASSERT_TRUE(has("打开 tokext"));  // back on the installed page
    click("打开 tokext");
    ASSERT_EQ(h->storeDetail, "tokext");
    for (const auto& [field, value] : want) EXPECT_EQ(shown(field), value) << field << (escape ? " after Escape" : "");
    // The field itself still edits the kept value.
    type("客户端编号 tok", "+");
    want["客户端编号 tok"] += "+";
    EXPECT_EQ(shown("客户端编号 tok"), want["客户端编号 tok"]);
  }

  // Another extension after reopening: nothing typed for the first one carries over.
  click("关闭扩展商店");
  open();
  click("打开 other");
  ASSERT_TRUE(has("服务地址 tok"));
  // Either no drafts exist, or those that drawing this page created are empty.
  EXPECT_TRUE(!h->storeTokens || h->storeTokens->empty() ||
              std::all_of(h->storeTokens->begin(), h->storeTokens->end(), [](const auto& kv) { return kv.second.empty(); }));
}

// The browser: follows the authorisation page's redirects back to the loopback callback.
void browse(std::string url) {
  // Eight hops bound a redirect loop. Following stops at the first answer that is not a redirect,
  // normally the callback's own page, and at an address that is not plain http on the loopback
  // host.
  for (int hop = 0; hop < 8; ++hop) {
    if (url.compare(0, 7, "http://") != 0) return;
    auto pathAt = url.find('/', 7);
    std::string authority = url.substr(7, pathAt - 7);
    std::string path = pathAt == std::string::npos ? "/" : url.substr(pathAt);
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return;
    httplib::Client c("127.0.0.1", std::stoi(authority.substr(colon + 1)));
    auto r = c.Get(path);
    if (!r || r->status < 300 || r->status >= 400 || !r->has_header("Location")) return;
    url = r->get_header_value("Location");
    // A Location that starts with a slash is relative to the server that sent it, so its authority
    // is put in front.
    if (!url.empty() && url[0] == '/') url = "http://" + authority + url;
  }
}

// Runs a full sign-in against the local peer. The address is a placeholder at first, so the test
// must fill and save it before the sign-in button does more than show a notice.
TEST_F(StorePages, SignsInThroughTheBrowserAlsoForAnAddressWithAPlaceholder) {
  testing_support::NodePeer peer("peers/oauth-server.mjs", {});
  ASSERT_NE(peer.port(), 0);
  install("remote", "Remote", mcpFile(R"({"mcpServers":{"remote":{"url":"${REMOTE_URL}","auth":{"scopes":["mcp:tools"]}}}})"));
  std::vector<std::string> pages;
  workbench::linkOpener = [&](const std::string& url) -> base::Status {
    if (!workbench::openableAddress(url)) return base::Fail("refused");
    pages.push_back(url);
    // Browsing runs on its own thread so that the opener returns at once instead of holding up its
    // caller until the callback is answered. The address is copied into the thread, which outlives
    // this call.
    std::thread([url] { browse(url); }).detach();
    return base::Ok();
  };
  open();
  h->storeDetail = "remote";
  step();
  ASSERT_TRUE(has("服务地址 remote"));
  ASSERT_TRUE(has("登录 remote"));
  click("登录 remote");
  EXPECT_EQ(h->storeNotice, "先填入服务地址。");

  auto servers = connectors::ExtensionServers(h.root(), "remote");
  ASSERT_TRUE(servers && servers->size() == 1);
  // The first setting of this server is its address; the peer's port is known only at run time.
  fieldDraft(h.app(), (*servers)[0], connectors::SettingFields((*servers)[0])[0]) = peer.base() + "/mcp";
  click("保存 remote");
  EXPECT_EQ(h->storeNotice, "已保存。");

  click("登录 remote");
  EXPECT_EQ(h->storeNotice, "正在登录…");
  // The sign-in is finished by later frames, so the notice changes only after settle has seen
  // storeAuth empty.
  settle();
  EXPECT_EQ(h->storeNotice, "已登录。");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(has("退出登录 remote"));

  click("返回商店");
  click("已添加 1 个");
  EXPECT_TRUE(has("已连接"));

  h->storeDetail = "remote";
  step();
  click("退出登录 remote");
  EXPECT_TRUE(has("登录 remote"));
  // Signing out must also forget the stored session, not just swap the button.
  EXPECT_FALSE(connectors::RemoteReady(h.root(), peer.base() + "/mcp"));
}

}  // namespace
}  // namespace settings
